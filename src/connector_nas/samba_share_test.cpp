// The share source against a real Samba server, through the built program.
//
// The test process moves into network and mount namespaces of its own
// before anything else runs: loopback is brought up, "nas01" is mapped to
// 127.0.0.1 by a hosts file bound over /etc/hosts, and a private smbd
// (configuration, passdb, lock and state folders and the share in a
// temporary folder) serves port 445 of that loopback only. Needs root,
// unshare and smbd; skips with the reason otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector_nas/smb_client.h"
#include "connectors/sync_times.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::connector_nas {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;

// SambaServer::start stores this for root, and expect_no_password searches for it, so it must be
// text that cannot turn up in a log for another reason.
constexpr std::string_view kPassword = "Smb-Test-pw-4711";
// Empty means the tests run; any other text makes SetUp skip every one of them with that reason.
string g_skip_reason;  // NOLINT: set once in main before any test runs

// The order of the candidates is the precedence: the first one this process may execute wins, and
// an empty string means none was found.
string find_program(const vector<string>& candidates) {
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return {};
}

// Private namespaces for this process and everything it starts.
string enter_private_network() {
  // The result is the reason to skip, empty on success. The checks up to here and the two below
  // come before unshare, so a skip from them leaves the process in its original namespaces.
  if (::geteuid() != 0) return "these tests need root (network and mount namespaces)";
  if (find_program({"/usr/sbin/smbd"}).empty()) return "smbd is not installed (Debian package samba)";
  if (find_program({"/usr/bin/smbpasswd"}).empty()) return "smbpasswd is not installed (Debian package samba)";
  // The new network namespace has its own ports, so port 445 is free even if the host runs a file
  // server. Children started later inherit both namespaces.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return string("unshare failed: ") + std::strerror(errno);
  // A new mount namespace keeps the propagation mode of the old one. Where "/" is shared, the bind
  // over /etc/hosts would otherwise reach the host too; MS_REC covers the mounts below "/".
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return string("cannot make mounts private: ") + std::strerror(errno);
  }
  const string ip = find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"});
  if (ip.empty()) return "ip (iproute2) is not installed";
  if (testing::run_program(ip, {"link", "set", "lo", "up"}).exit_code != 0) return "cannot bring loopback up";
  static const string hosts = fs::temp_directory_path() / ("kestro-samba-hosts-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the line is written out before
  // the file is bound.
  std::ofstream(hosts) << "127.0.0.1 localhost nas01\n";
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return string("cannot bind the hosts file: ") + std::strerror(errno);
  }
  return {};
}

void write_file(const fs::path& path, const string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// One smbd serving [docs] from a temporary folder, with the test's user
// (root) in its own passdb and every file reached as "nobody".
class SambaServer {
 public:
  SambaServer() {
    // smbd reaches the files as "nobody", who needs to pass through this folder to get to the
    // share, hence mode 0755.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // The configuration below names these folders. "share" exists from construction on, so a test
    // can fill it before start().
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share"}) {
      fs::create_directories(dir_ / sub);
    }
    const string d = dir_.path().string();
    // "map to guest = never" matters to the tests: a bad logon is refused instead of being let in
    // as a guest. "force user = nobody" is what makes an owner-only folder unreadable through the
    // share although the logon is root.
    std::ofstream(conf()) << "[global]\n"
                          << "server role = standalone server\n"
                          << "interfaces = lo\nbind interfaces only = yes\nsmb ports = 445\n"
                          << "disable netbios = yes\nserver min protocol = SMB2_02\n"
                          << "passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
                          << "private dir = " << d << "/private\nlock directory = " << d << "/lock\n"
                          << "state directory = " << d << "/state\ncache directory = " << d << "/cache\n"
                          << "pid directory = " << d << "/pid\nncalrpc dir = " << d << "/ncalrpc\n"
                          << "log file = " << d << "/smbd.log\nlog level = 1\n"
                          << "load printers = no\nprinting = bsd\nprintcap name = /dev/null\n"
                          << "disable spoolss = yes\nmap to guest = never\nunix extensions = no\n"
                          << "[docs]\npath = " << d << "/share\nread only = yes\nforce user = nobody\n";
  }
  ~SambaServer() {
    // The guard is essential: kill(-1) as root would signal every process it can reach. Waiting
    // here also means smbd has ended before dir_ is destroyed, since members go after this body.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  fs::path share() const { return dir_ / "share"; }

  // Adds the user, starts smbd and waits until a share list succeeds.
  bool start() {
    // With -s smbpasswd reads the new password from standard input, and it wants it twice, each on
    // its own line.
    const string input = string(kPassword) + "\n" + string(kPassword) + "\n";
    // On failure no smbd is forked and pid_ stays -1, so the destructor has nothing to stop.
    if (!add_user(input)) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own: smbd signals its whole group when it stops.
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // execl returns only on failure. _exit then ends the child without running exit handlers or
      // flushing buffers copied from the test process.
      const string s = "--configfile=" + conf().string();
      ::execl("/usr/sbin/smbd", "smbd", "--foreground", "--no-process-group", s.c_str(), nullptr);
      ::_exit(127);
    }
    // The server's start is racy: ask with the client until it answers
    // (or smbd has ended).
    bool ended = false;
    // The predicate also returns true when smbd has ended, to cut the wait short, so a true result
    // alone does not mean the server answered.
    const bool answered = testing::eventually([&] {
      int status = 0;
      // Once waitpid has reaped the child, a second call would fail and return -1, so the flag is
      // kept and the call is not repeated.
      ended = ended || ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (ended) return true;
      auto client = make_smb_client(SmbLogon{"nas01", "root", string(kPassword), ""});
      return client && (*client)->list_shares().has_value();
    });
    // The child is already reaped and its number may be reused; -1 keeps the destructor from
    // signalling a stranger.
    if (ended) pid_ = -1;
    return answered && !ended;
  }

 private:
  fs::path conf() const { return dir_ / "smb.conf"; }

  // Runs smbpasswd with the input on its standard input. True needs both the whole input written
  // and exit code 0.
  bool add_user(const string& input) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    const pid_t pid = ::fork();
    // The child must close its copy of the write end, or it would hold the pipe open itself and
    // never see end of input.
    if (pid == 0) {
      ::dup2(pipe_fds[0], 0);
      ::close(pipe_fds[1]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const string c = conf().string();
      ::execl("/usr/bin/smbpasswd", "smbpasswd", "-c", c.c_str(), "-s", "-a", "root", nullptr);
      ::_exit(127);
    }
    ::close(pipe_fds[0]);
    // The input is 34 bytes (twice 16 characters and a newline), which fits the pipe's buffer, so
    // one write is enough and does not wait for the child to read.
    const bool written = ::write(pipe_fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. A failed
    // exec arrives here as 127 and gives false.
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  testing::TempDir dir_;
  pid_t pid_ = -1;
};

// The quotes are already escaped because create_params puts this text inside a JSON string. User
// and password are inserted as they are, so they must not contain quotes or backslashes.
string credentials(const string& user, std::string_view password) {
  return R"({\"host\":\"nas01\",\"share\":\"docs\",\"username\":\")" + user + R"(\",\"password\":\")" +
         string(password) + R"(\"})";
}

// A given credentials_json is wrapped in quotes as a JSON string; nullopt becomes a bare null,
// which stands for a connector without credentials.
string create_params(const string& id, const std::optional<string>& credentials_json, const string& root_path) {
  return R"({"params":{"id":")" + id + R"(","connector_type":"nas_smb","display_name":"Share",)" +
         R"("credentials_json":)" + (credentials_json ? "\"" + *credentials_json + "\"" : string("null")) +
         R"(,"root_path":")" + root_path + R"("}})";
}

class SambaShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no smbd is started.
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  }

  void TearDown() override {
    // program_ is still null when the test was skipped or smbd did not start.
    if (HasFailure() && program_) std::cerr << "serve's log:\n" << program_->log_text() << "\n";
  }

  // A failed ASSERT leaves only this function, so each test must check HasFatalFailure() after the
  // call before it uses program_ or pool_.
  void start() {
    ASSERT_TRUE(server_.start()) << "smbd did not start";
    program_ = std::make_unique<testing::ServedProgram>();
    ASSERT_TRUE(program_->serving());
    auto pool = program_->pool();
    ASSERT_TRUE(pool);
    pool_ = std::make_unique<db::DbPool>(std::move(*pool));
  }
  // root_path carries host and folder but not the share, which comes from the credentials:
  // "//nas01/finance" with share "docs" is read as \\nas01\docs\finance.
  void create(const string& id, const std::optional<string>& credentials_json, const string& root_path) {
    auto created = program_->invoke("connector_create", create_params(id, credentials_json, root_path));
    ASSERT_EQ(created.exit_code, 0) << created.out;
  }
  // The result is the program's raw output, a JSON string with its quotes, hence comparisons such
  // as R"("COMPLETE")".
  string sync(const string& id) { return program_->invoke("connector_sync_now", R"({"id":")" + id + R"("})").out; }
  vector<string> column(const string& sql) { return testing::column_texts(*pool_, sql); }
  vector<string> documents(const string& id) {
    return column("SELECT external_id FROM vault_documents WHERE source = 'connector:" + id + "' ORDER BY external_id");
  }
  // Gives "state retries next-retry error", with "-" for null, as in "COMPLETE 0 - -". The ifnull
  // calls are needed because joining with a null makes the whole text null.
  string status(const string& id) {
    auto v = column(
        "SELECT sync_status || ' ' || retry_count || ' ' || ifnull(next_retry_at, '-') || ' ' || "
        "ifnull(last_sync_error, '-') FROM connectors WHERE id = '" +
        id + "'");
    return v.size() == 1 ? v[0] : "<none>";
  }
  // The events serve has written for one connector, in order, as
  // "event payload" lines.
  vector<string> events(const string& id) {
    vector<string> out;
    std::istringstream in(program_->err());
    for (string line; std::getline(in, line);) {
      // The closing quote is part of the search, so "n1" does not match an event of "n10".
      if (line.find(R"("connector_id":")" + id + "\"") != string::npos) out.push_back(line);
    }
    return out;
  }
  // Events are compared as whole lines, so the payload must have the same key order and spacing as
  // serve writes.
  static string event(const string& name, const string& payload) {
    return R"({"event":")" + name + R"(","payload":)" + payload + "}";
  }
  void expect_no_password() {
    EXPECT_EQ(program_->log_text().find(kPassword), string::npos);
    EXPECT_EQ(program_->err().find(kPassword), string::npos);
    // The stored errors of all connectors are checked, not just those of one.
    for (const auto& e : column("SELECT ifnull(last_sync_error, '') FROM connectors")) {
      EXPECT_EQ(e.find(kPassword), string::npos);
    }
  }

  // Members are destroyed in reverse order: the pool first, then the program, and smbd last, so
  // the share outlives the program that reads it.
  SambaServer server_;
  std::unique_ptr<testing::ServedProgram> program_;
  std::unique_ptr<db::DbPool> pool_;
};

TEST_F(SambaShareTest, StoresTheSevenKindsThenOnlyWhatChangedAfterTheLastRun) {
  const fs::path finance = server_.share() / "finance";
  // The comma expression creates the folder and yields the target path. Arguments are evaluated
  // before the call, so the folder exists when the copy begins.
  fs::copy_file(fs::path(KESTRO_EXTRACTION_FIXTURES) / "pdf-text/two-pages.pdf",
                (fs::create_directories(finance), finance / "q1.PDF"));
  write_file(finance / "README.MD", "# Finance\nThe read-me of the finance folder.\n");
  write_file(finance / "sub/data.CSV", "quarter,revenue\nq1,100\n");
  // This file and notes.doc must not be picked up: the events below expect a total of 3, not 5.
  write_file(finance / "report.xlsx.bak", "old");
  write_file(finance / "notes.doc", "doc");
  fs::create_directories(server_.share() / "empty");
  start();
  if (HasFatalFailure()) return;
  create("n1", credentials("root", kPassword), "//nas01/finance");
  create("n0", credentials("root", kPassword), "//nas01/empty");

  EXPECT_EQ(sync("n1"), R"("COMPLETE")");
  // Upper-case letters sort before lower-case ones, so README.MD comes first.
  EXPECT_EQ(documents("n1"), (vector<string>{"README.MD", "q1.PDF", "sub/data.CSV"}));
  const auto q1 = column("SELECT content FROM vault_documents WHERE external_id = 'q1.PDF'");
  ASSERT_EQ(q1.size(), 1U);
  EXPECT_NE(q1[0].find("Quarterly report 2026"), string::npos) << q1[0];
  EXPECT_EQ(events("n1"),
            (vector<string>{event("connector-sync-start", R"({"connector_id":"n1"})"),
                            event("connector-sync-progress", R"({"connector_id":"n1","indexed":1,"total":3})"),
                            event("connector-sync-progress", R"({"connector_id":"n1","indexed":2,"total":3})"),
                            event("connector-sync-progress", R"({"connector_id":"n1","indexed":3,"total":3})"),
                            event("connector-sync-complete", R"({"connector_id":"n1"})")}));
  EXPECT_TRUE(program_->wait_for_log("[nas] Sync complete for connector n1 — 3/3 files indexed"))
      << program_->log_text();

  // The next run: the end of the first is the instant.
  const auto ended = column("SELECT last_full_sync_at FROM connectors WHERE id = 'n1'");
  ASSERT_EQ(ended.size(), 1U);
  auto instant = connectors::parse_database_time(ended[0]);
  ASSERT_TRUE(instant);
  const std::time_t t = instant->time_since_epoch().count();
  write_file(finance / "same.txt", "written at the instant");
  write_file(finance / "later.txt", "written a second later");
  // The pair tests the boundary: a file changed at exactly t is left out, one changed at t + 1 is
  // taken, which is why the second run reports 1/1.
  for (auto [name, when] : {std::pair{"same.txt", t}, std::pair{"later.txt", t + 1}}) {
    // The first entry is the access time, the second the modification time. Both are set by hand
    // because the files were written just now.
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (finance / name).c_str(), times, 0), 0);
  }
  EXPECT_EQ(sync("n1"), R"("COMPLETE")");
  EXPECT_EQ(documents("n1"), (vector<string>{"README.MD", "later.txt", "q1.PDF", "sub/data.CSV"}));
  EXPECT_TRUE(program_->wait_for_log("[nas] Sync complete for connector n1 — 1/1 files indexed"));

  // An empty folder still completes, with a start and a complete event but no progress event
  // between them.
  EXPECT_EQ(sync("n0"), R"("COMPLETE")");
  EXPECT_EQ(events("n0"), (vector<string>{event("connector-sync-start", R"({"connector_id":"n0"})"),
                                          event("connector-sync-complete", R"({"connector_id":"n0"})")}));
  EXPECT_TRUE(program_->wait_for_log("[nas] Sync complete for connector n0 — 0/0 files indexed"));
  expect_no_password();
}

TEST_F(SambaShareTest, RefusedLogonsFailForGoodAndOtherFailuresWaitForARetry) {
  write_file(server_.share() / "a.txt", "a");
  start();
  if (HasFatalFailure()) return;
  create("wrong-password", credentials("root", "not-the-password"), "//nas01");
  create("unknown-user", credentials("nobody-here", kPassword), "//nas01");
  create("missing-folder", credentials("root", kPassword), "//nas01/finance");
  // Valid JSON without a password key, unlike the next connector, which has no credentials at all.
  create("no-password", R"({\"host\":\"nas01\",\"share\":\"docs\",\"username\":\"root\"})", "//nas01");
  create("none", std::nullopt, "//nas01");

  for (string id : {"wrong-password", "unknown-user"}) {
    EXPECT_EQ(sync(id), R"("FAILED")");
    // Zero retries and "-" for the next retry show that nothing is scheduled. Both cases must give
    // the same text.
    EXPECT_EQ(status(id), R"(FAILED 0 - SMB auth failed: \\nas01: Permission denied)");
    EXPECT_TRUE(documents(id).empty());
  }
  EXPECT_EQ(sync("missing-folder"), R"("INCOMPLETE")");
  // The retry time between the count and the error varies, so the start and the error text are
  // checked separately.
  EXPECT_TRUE(status("missing-folder").starts_with(R"(INCOMPLETE 1 )")) << status("missing-folder");
  EXPECT_NE(status("missing-folder").find(R"( Cannot read directory \\nas01\docs\finance: )"), string::npos)
      << status("missing-folder");
  EXPECT_EQ(sync("no-password"), R"("INCOMPLETE")");
  EXPECT_NE(status("no-password").find("Invalid NAS credentials JSON: "), string::npos);
  EXPECT_EQ(sync("none"), R"("INCOMPLETE")");
  EXPECT_TRUE(status("none").ends_with(" INVALID_CREDENTIALS: no NAS credentials stored"));
  for (string id : {"no-password", "none"}) {
    // Unusable credentials are found before a run is announced, so there must be no start event.
    for (const auto& e : events(id)) EXPECT_EQ(e.find("connector-sync-start"), string::npos) << e;
  }
  expect_no_password();
}

TEST_F(SambaShareTest, LinksAndLoopsAreWalkedOnceAndAnUnreadableFolderIsSkipped) {
  const fs::path root = server_.share() / "links";
  write_file(root / "top.txt", "top");
  write_file(root / "sub/in-sub.txt", "in sub");
  // The same folder is now reachable as "sub" and as "alias", yet its file may be stored only
  // once.
  fs::create_directory_symlink("sub", root / "alias");
  // The target is relative to sub, so sub/loop is sub itself; a walk that did not notice would go
  // on to sub/loop/loop and so forth.
  fs::create_directory_symlink(".", root / "sub/loop");
  // This link and the next lead out of the share. The expected count of two documents shows that
  // nothing behind them was stored.
  fs::create_directory_symlink("/etc", root / "etc-link");
  fs::create_symlink("/etc/passwd", root / "passwd.txt");
  write_file(root / "private/hidden.txt", "hidden");
  // The owner is root, the test's user, so "nobody" cannot list the folder.
  fs::permissions(root / "private", fs::perms::owner_all);
  start();
  if (HasFatalFailure()) return;
  create("l1", credentials("root", kPassword), "//nas01/links");

  EXPECT_EQ(sync("l1"), R"("COMPLETE")");
  const auto stored = documents("l1");
  EXPECT_EQ(stored.size(), 2U);
  EXPECT_NE(std::find(stored.begin(), stored.end(), "top.txt"), stored.end());
  // Only the ending is compared, since the file may be stored under sub or under alias, depending
  // on which is walked first.
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const string& s) { return s.ends_with("in-sub.txt"); }), 1);
  EXPECT_TRUE(program_->wait_for_log("[nas] Skipping folder private: Permission denied")) << program_->log_text();
  EXPECT_TRUE(program_->wait_for_log("[nas] Sync complete for connector l1 — 2/2 files indexed"))
      << program_->log_text();
}

TEST_F(SambaShareTest, ARunKilledMidwayIsTakenUpByTheNextStart) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    // Adding 10000 gives every name five digits, f10000 to f11999.
    write_file(server_.share() / "many" / ("f" + std::to_string(10000 + i) + ".txt"), "file " + std::to_string(i));
  }
  start();
  if (HasFatalFailure()) return;
  create("big", credentials("root", kPassword), "//nas01/many");

  // The call lasts as long as the run, so it gets its own thread and this one is free to kill the
  // program midway.
  std::thread run([this] { (void)sync("big"); });
  const bool progressed =
      program_->wait_for_err(event("connector-sync-progress", R"({"connector_id":"big","indexed":1,"total":2000})"));
  // Killing comes before join so that the pending call can end. The assertion waits until after
  // join, because leaving the test with a joinable thread would terminate the process.
  program_->kill();
  run.join();
  ASSERT_TRUE(progressed) << program_->err();

  // The home is copied before program_ is replaced, so the second program opens the same database.
  // The old pool is dropped first.
  const auto home = program_->home();
  pool_.reset();
  program_ = std::make_unique<testing::ServedProgram>(testing::ServeOptions{.env = {}, .home = home});
  ASSERT_TRUE(program_->serving());
  auto pool = program_->pool();
  ASSERT_TRUE(pool);
  pool_ = std::make_unique<db::DbPool>(std::move(*pool));
  // No sync is requested here: the start alone must find the interrupted run and carry it through.
  EXPECT_TRUE(program_->wait_for_log("[connector_sync] Recovering stale SYNCING connector big on startup"))
      << program_->log_text();
  EXPECT_TRUE(program_->wait_for_log("[nas] Sync complete for connector big — 2000/2000 files indexed"))
      << program_->log_text();
  // Exactly 2000 rows show that files stored before the kill were not stored a second time.
  EXPECT_EQ(column("SELECT count(*) FROM vault_documents WHERE source = 'connector:big'"),
            vector<string>{std::to_string(kFiles)});
  // Polled because the log line may appear before the connector's row is updated.
  EXPECT_TRUE(testing::eventually([&] { return status("big") == "COMPLETE 0 - -"; })) << status("big");
}

}  // namespace
}  // namespace kestro::connector_nas

int main(int argc, char** argv) {
  // Before any thread exists: the namespaces are the process's own.
  kestro::connector_nas::g_skip_reason = kestro::connector_nas::enter_private_network();
  ::testing::InitGoogleTest(&argc, argv);
  // Skipped tests do not count as failures, so a machine without root or smbd still gets exit code
  // 0.
  return RUN_ALL_TESTS();
}
