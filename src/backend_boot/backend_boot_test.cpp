// The boot thread with the real backend runtime ("kestro-backend" of the
// build) running small test archives, every pause on a manual clock.
#include "backend_boot/backend_boot.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_client.h"
#include "backend/exit_path.h"
#include "backend/local_secret.h"
#include "base/log.h"
#include "companions/companions.h"
#include "db/backend_db_key.h"
#include "endpoints/endpoints.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/forked_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_zip.h"

namespace kestro::backend_boot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::ZipEntry;
using K = ZipEntry::Kind;

// Writes its environment, one "NAME=value" line each in the order it got
// them, into its working folder, then ends at once.
constexpr const char* kEnvScript =
    "require('fs').writeFileSync('env.txt', Object.entries(process.env).map(([k, v]) => k + '=' + v).join('\\n'));\n";

// Polls about every millisecond for up to 60 s of real time, since the manual clock would not move
// by itself. The predicate runs again at each poll, and callers use that to advance the manual
// clock from inside it.
template <class Pred>
bool eventually(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts matches that do not overlap, so "aa" is found twice in "aaaa". `what` must not be empty,
// because the search moves on by its length.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Gives each test a home, data and runtime folder of its own, a credential store in memory and a
// manual clock. The order of the members matters: each is built from those above it and destroyed
// before them.
class BackendBootTest : public ::testing::Test {
 protected:
  // The runtime folder is set to exactly 0700, whatever the umask made of it. The members are
  // complete by now, so the app already points at the "res" folder that is created here.
  BackendBootTest() {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(home / "res" / "resources");
    app.set_headless_sink(events);
    app.state().manage<platform::CredentialStore>(store);
  }
  // Runs while the app and the temporary folder still exist, so a companion left by a test that
  // ended early does not outlive them.
  ~BackendBootTest() override { companions::stop_companions(app, companions::kBackendImage, /*wait=*/true); }

  void archive(const std::vector<ZipEntry>& entries) { write_file(zip(), testing::make_zip(entries)); }
  fs::path zip() const { return backend_archive_path(home / "res"); }
  fs::path app_data() const { return home / "data" / "com.kestro.desktop"; }
  fs::path data_dir() const { return app_data() / "backend-data"; }
  std::string boot_log() const { return read_file(home / "run" / "kestro" / "kestro-backend-boot.log"); }

  // One boot run to its end, the clock moved on whenever it pauses.
  void boot(bool fresh = true) {
    // run_backend_boot blocks in its pauses, so it gets a thread of its own and leaves this one
    // free to move the clock.
    std::atomic<bool> done{false};
    std::thread thread([&] {
      run_backend_boot(app, status, fresh);
      done = true;
    });
    EXPECT_TRUE(eventually([&] {
      if (done) return true;
      // The clock moves only when a pause is already waiting on it; an advance made too early
      // would be lost to that pause. The 3 s step is long enough for the 400 ms pause as well.
      if (clock.pending_timers() > 0) clock.advance(kRestartPause);
      return false;
    })) << boot_log();
    thread.join();
  }
  // The statuses sent, as "phase / detail".
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const std::string& line : events->lines()) {
      if (!line.starts_with("setup-status ")) continue;
      // 13 is the length of "setup-status " with its space; the JSON payload starts right after
      // it.
      auto payload = json::parse(line.substr(13));
      EXPECT_TRUE(payload.has_value());
      out.push_back(*payload->if_object()->at("phase").if_string() + " / " +
                    *payload->if_object()->at("detail").if_string());
    }
    return out;
  }
  // The environment the last launch wrote, in its order.
  std::vector<std::pair<std::string, std::string>> backend_env() const {
    // A vector of pairs rather than a map, because the tests check the order in which the backend
    // received its variables.
    std::vector<std::pair<std::string, std::string>> vars;
    std::istringstream in(read_file(data_dir() / "env.txt"));
    for (std::string line; std::getline(in, line);) {
      // Only the first "=" separates, so a value may itself contain one. A line without any
      // becomes a name with an empty value.
      const auto eq = line.find('=');
      vars.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    }
    return vars;
  }
  // Sends a command without arguments through the app's dispatcher and blocks until its reply
  // arrives. A failed reply fails the test and comes back as a default json::Value.
  json::Value command(const std::string& name) {
    // Shared because a std::promise cannot be copied: holding it through a pointer leaves the
    // callback copyable and keeps the promise alive until the reply is set.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app, shell::Invocation{name, json::Value(json::Object{}),
                                                  [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    auto reply = future.get();
    EXPECT_TRUE(reply.has_value()) << name;
    return reply ? *reply : json::Value();
  }

  // Declared first, since the members below take their paths from it, and therefore removed last.
  TempDir home;
  ScopedEnv data_home{"XDG_DATA_HOME", (home / "data").string()};
  ScopedEnv run_dir{"XDG_RUNTIME_DIR", (home / "run").string()};
  // Telegram settings start without a value here; a test that needs them puts its own ScopedEnv on
  // top.
  ScopedEnv telegram_id{"KESTRO_TELEGRAM_API_ID", std::nullopt};
  ScopedEnv telegram_hash{"KESTRO_TELEGRAM_API_HASH", std::nullopt};
  // A key planted in the program's own environment. The tests below check that the backend gets
  // either the stored key in its place or no key at all.
  ScopedEnv inherited_key{"KESTRO_DB_KEY", std::string(64, 'e')};
  // Declared before the runtime, which keeps a pointer to it as its scheduler and so must be
  // destroyed first.
  ManualClock clock;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .scheduler = &clock}};
  shell::AppHandle app{runtime, shell::AppHandleOptions{.resource_dir = home / "res"}};
  // The same object that the commands look up, so get_setup_status reports what boot() has done.
  std::shared_ptr<SetupStatus> status = setup_status(app);
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<testing::EventLines> events = std::make_shared<testing::EventLines>();
};

// A backend that prints a line, then listens on its address's port (or,
// when another holds it, goes on printing without listening) and writes each
// request's method, path and secret header into requests.txt.
constexpr const char* kListeningScript = R"(const http = require('http');
const fs = require('fs');
console.log('starting');
const server = http.createServer((req, res) => {
  fs.appendFileSync('requests.txt', `${req.method} ${req.url} ${req.headers['x-kestro-local'] || ''}\n`);
  res.end('{}');
});
server.on('error', (e) => { console.log(`cannot listen: ${e.code}`); setInterval(() => console.log('still here'), 20); });
server.listen(Number(new URL(process.env.BACKEND_URL).port), '127.0.0.1', () => console.log('listening'));
)";

class BackendListenerTest : public BackendBootTest {
 protected:
  // Boots the listening backend on `port` until its output holds `line`
  // (the check has run on it), asks it to prepare for the exit, then ends
  // the run. Answers the program's log of the request.
  std::string prepare_exit_once(int port, const std::string& line) {
    archive({{"index.js", kListeningScript}});
    // Set before the run starts, so the backend inherits it and its script takes the port to
    // listen on from it.
    ScopedEnv url(endpoints::kBackendUrlVar, "http://127.0.0.1:" + std::to_string(port));
    std::atomic<bool> done{false};
    std::thread thread([&] {
      run_backend_boot(app, status, true);
      done = true;
    });
    EXPECT_TRUE(eventually([&] {
      // Steps by the short pause, just enough to get the run past the wait that follows stopping
      // an old backend.
      if (clock.pending_timers() > 0) clock.advance(kOldBackendStopPause);
      return read_file(app_data() / "logs" / "backend.log").find(line) != std::string::npos;
    })) << boot_log();
    std::string logged;
    {
      // Capturing starts only now, so what the boot logged earlier is not in the answer.
      log::CaptureScope capture;
      // A separate clock that nothing advances: the 30 s timeout cannot run out, and the boot's
      // own timers are left alone.
      ManualClock exit_clock;
      backend::post_prepare_exit(app, {.prepare_exit_timeout = 30s, .scheduler = &exit_clock});
      logged = capture.sink().text();
    }
    // Starts are closed before the companion is stopped. In the other order supervise could launch
    // a new one after its pause, and the run would not end.
    companions::close_companion_starts(app);
    companions::stop_companions(app, companions::kBackendImage, /*wait=*/true);
    EXPECT_TRUE(eventually([&] {
      // After the exit supervise first sits out its restart pause. Only then does the next turn of
      // its loop see that starts are closed and return.
      if (clock.pending_timers() > 0) clock.advance(kRestartPause);
      return done.load();
    })) << boot_log();
    thread.join();
    return logged;
  }
};

TEST_F(BackendListenerTest, TheBackendItStartedGetsTheSecretOnceItListens) {
  const int port = testing::free_port();
  // The script prints "starting" before it listens, so waiting for "listening" makes sure the port
  // was already open when the line was checked.
  const std::string logged = prepare_exit_once(port, "listening\n");
  // The two lines must follow each other directly: the first launch was the one that listened,
  // with no exit or restart in between.
  EXPECT_NE(boot_log().find("[Backend] sidecar spawned (attempt 1)\n[Backend] sidecar listening\n"), std::string::npos)
      << boot_log();
  // "Starting services…" ends once the companion listens, and no sooner.
  const std::vector<std::string> shown = statuses();
  const auto ready = std::find(shown.begin(), shown.end(), "ready / Services are running.");
  ASSERT_NE(ready, shown.end()) << ::testing::PrintToString(shown);
  // Being directly before "ready", this shows that the spawn alone reported no more than
  // "starting".
  EXPECT_EQ(*std::prev(ready), "starting / Starting services\xE2\x80\xA6");
  // Comparing the whole file shows exactly one request, carrying the secret that local_secret
  // still returns after the run.
  EXPECT_EQ(read_file(data_dir() / "requests.txt"),
            "POST " + std::string(backend::kPrepareExitPath) + " " + *backend::local_secret(app) + "\n");
  EXPECT_EQ(logged.find("not sent"), std::string::npos) << logged;
}

TEST_F(BackendListenerTest, AListenerItDidNotStartOnTheBackendsPortGetsNothingAndTheLogSaysSo) {
  // Another local user's server holds the port first; the backend started
  // cannot listen and runs on.
  testing::ForkedListener stranger;
  // The port belongs to another process, so the listener check on the companion's pid has to fail
  // however long the companion runs.
  ASSERT_GT(stranger.port(), 0);
  // The script prints "still here" only after its own listen has failed, so the check has by then
  // run with the stranger holding the port.
  const std::string logged = prepare_exit_once(stranger.port(), "still here");
  // The test connects to the stranger itself. Had the program sent it anything earlier, that would
  // be the first connection instead of the probe.
  stranger.probe("probe\r\n\r\n");
  EXPECT_EQ(stranger.first_connection(), "probe\r\n\r\n");
  EXPECT_NE(logged.find("[backend] POST /api/system/prepare-exit not sent: the backend companion is not listening yet"),
            std::string::npos)
      << logged;
  EXPECT_EQ(boot_log().find("[Backend] sidecar listening"), std::string::npos) << boot_log();
  EXPECT_FALSE(fs::exists(data_dir() / "requests.txt"));
  // A companion that cannot listen is never shown as running.
  const std::vector<std::string> shown = statuses();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "ready / Services are running."), 0);
}

TEST_F(BackendBootTest, ABackendThatStopsAtOnceIsLaunchedTenTimesThenGivenUpAndARetryBeginsAgain) {
  archive({{"index.js", "process.exit(0);\n"}});
  ASSERT_TRUE(register_backend_boot_commands(app.commands()));
  // No run has failed yet, so the retry is refused and starts nothing.
  EXPECT_EQ(command("retry_backend_setup"), json::Value(false));  // still "preparing"
  boot();

  const std::string log = boot_log();
  EXPECT_TRUE(log.starts_with("[Backend] boot thread entered\n")) << log;
  EXPECT_NE(log.find("[Backend] zip = " + zip().string() + " (exists: true)\n"), std::string::npos) << log;
  for (int n = 1; n <= 10; ++n) {
    // The closing bracket is part of the text searched for, so "(attempt 1)" does not also match
    // "(attempt 10)".
    EXPECT_EQ(count_of(log, "[Backend] sidecar spawned (attempt " + std::to_string(n) + ")\n"), 1u) << n;
  }
  EXPECT_EQ(count_of(log, "[Backend] sidecar spawned"), 10u);
  EXPECT_EQ(count_of(log, "[Backend] sidecar exited\n"), 10u);
  EXPECT_TRUE(log.ends_with("[Backend] giving up after 10 restarts\n")) << log;

  std::vector<std::string> expected = {"preparing / Preparing backend\xE2\x80\xA6",
                                       "preparing / Unpacking KESTRO\xE2\x80\xA6",
                                       "starting / Starting services\xE2\x80\xA6"};
  // Ten launches have nine restarts between them, each adding two statuses: 3 + 9 * 2 + 1 makes 22
  // in all. "ready" is not among them, because the script exits without ever listening.
  for (int restart = 0; restart < 9; ++restart) {
    expected.push_back("starting / Restarting backend\xE2\x80\xA6");
    expected.push_back("starting / Starting services\xE2\x80\xA6");
  }
  expected.push_back("failed / The backend keeps stopping.");
  EXPECT_EQ(statuses(), expected);
  EXPECT_EQ(command("get_setup_status").dump(), R"({"phase":"failed","detail":"The backend keeps stopping."})");
  // Each stop is in the backend log.
  EXPECT_EQ(count_of(read_file(app_data() / "logs" / "backend.log"), "[backend terminated] code=Some(0)"), 10u);

  // A retry from "failed": once, and the new run continues the boot log
  // (this one fails at once: the archive is gone).
  fs::remove(zip());
  EXPECT_EQ(command("retry_backend_setup"), json::Value(true));
  // Refused because the first retry has already set "preparing". The new run cannot reach "failed"
  // in the meantime: it has to get through the 400 ms pause first, and the clock moves only in the
  // loop below.
  EXPECT_EQ(command("retry_backend_setup"), json::Value(false));
  ASSERT_TRUE(eventually([&] {
    if (clock.pending_timers() > 0) clock.advance(kOldBackendStopPause);
    // The first run failed with a different detail, so its status cannot be mistaken for this one.
    return statuses().back() == "failed / Could not unpack the backend.";
  })) << boot_log();
  // The whole earlier log must still be there in front, which shows that a retry appends instead
  // of starting a new file.
  EXPECT_TRUE(boot_log().starts_with(log + "[Backend] boot thread entered (Retry)\n")) << boot_log();
  EXPECT_NE(boot_log().find("(exists: false)"), std::string::npos);
}

// Each bad archive also holds a valid index.js, so it is the one bad entry that has to fail the
// unpacking as a whole, before any launch.
TEST_F(BackendBootTest, AnArchiveThatIsMissingOrWritesOutsideFailsTheUnpackingAndStartsNothing) {
  struct Case {
    const char* what;
    std::optional<std::vector<ZipEntry>> entries;  // none: no archive
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"climbs out", std::vector<ZipEntry>{{"index.js", "process.exit(0);"}, {"../evil", "x"}}},
      {"absolute", std::vector<ZipEntry>{{"index.js", "process.exit(0);"}, {(home / "evil").string(), "x"}}},
      {"link", std::vector<ZipEntry>{{"index.js", "process.exit(0);"}, {"lib", "", K::kSymlink, "../.."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(zip());
    if (c.entries) archive(*c.entries);
    events->take();
    // A fresh run replaces the boot log, so the checks below see the lines of this case alone.
    boot();
    const std::string log = boot_log();
    EXPECT_NE(log.find("[Backend] zip = " + zip().string() + " (exists: " + (c.entries ? "true" : "false") + ")\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Backend] extract failed: "), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" (zip=" + zip().string() + ")\n")) << log;
    EXPECT_EQ(log.find("sidecar spawned"), std::string::npos) << log;
    EXPECT_EQ(statuses().back(), "failed / Could not unpack the backend.");
    // The places the entries aim at: the absolute path in the test's home, and the app-data folder
    // for the one that climbs out.
    EXPECT_FALSE(fs::exists(home / "evil"));
    EXPECT_FALSE(fs::exists(app_data() / "evil"));
    // symlink_status looks at the link itself; following it could hide a link whose target does
    // not exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_data() / "lib")));
  }
}

// Starts with an old .db_key and a padded .jwt_secret in place, so one run shows the move to the
// keychain, the trimming of the secret and the order of the variables.
TEST_F(BackendBootTest, TheBackendGetsItsVariablesInOrderAfterTheInheritedOnes) {
  archive({{"index.js", kEnvScript}});
  fs::create_directories(data_dir());
  const std::string old_key(64, 'a');
  write_file(data_dir() / ".db_key", old_key);
  write_file(data_dir() / ".jwt_secret", "  \n" + std::string(40, 'j') + "\t\n");
  ScopedEnv id{"KESTRO_TELEGRAM_API_ID", "12345678"};
  ScopedEnv hash{"KESTRO_TELEGRAM_API_HASH", std::string(32, 'h')};
  boot();

  const auto vars = backend_env();
  const std::vector<std::string> ours = {
      "NODE_ENV",          "JWT_SECRET",      "KESTRO_BACKEND_DATA_DIR", "MIGRATIONS_DIR", "KESTRO_LOCAL_SECRET",
      "KESTRO_CHAT_MODEL", "TELEGRAM_API_ID", "TELEGRAM_API_HASH",       "KESTRO_DB_KEY",  "KESTRO_DB_KEY_RETIRED"};
  // Guards the subtraction below, which is unsigned and would wrap if fewer variables had arrived.
  // It also shows that inherited ones came along.
  ASSERT_GT(vars.size(), ours.size());
  std::vector<std::string> tail;
  for (std::size_t i = vars.size() - ours.size(); i < vars.size(); ++i) tail.push_back(vars[i].first);
  EXPECT_EQ(tail, ours);
  std::map<std::string, std::string> value(vars.begin(), vars.end());
  EXPECT_EQ(value["NODE_ENV"], "production");
  EXPECT_EQ(value["JWT_SECRET"], std::string(40, 'j'));
  EXPECT_EQ(value["KESTRO_BACKEND_DATA_DIR"], data_dir().string());
  // Only the end is compared, since the name of the extraction folder in front of it is not fixed
  // by this test.
  EXPECT_TRUE(value["MIGRATIONS_DIR"].ends_with("/drizzle_sqlite")) << value["MIGRATIONS_DIR"];
  EXPECT_EQ(value["KESTRO_LOCAL_SECRET"].size(), 64u);
  EXPECT_EQ(value["TELEGRAM_API_ID"], "12345678");
  EXPECT_EQ(value["KESTRO_DB_KEY_RETIRED"], old_key);
  // Reads the key back from the store the program used, so the backend must have received the very
  // key that was kept.
  db::CredentialKeyEntry current(*store, "backend-db-key");
  auto stored = current.get();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(value["KESTRO_DB_KEY"], **stored);
  EXPECT_NE(**stored, std::string(64, 'e'));  // not the inherited one
  // The old key now lives in the credential store and is passed as the retired one, so its file is
  // gone.
  EXPECT_FALSE(fs::exists(data_dir() / ".db_key"));
  EXPECT_NE(boot_log().find("[Backend] chat model for AI features: " + value["KESTRO_CHAT_MODEL"] + "\n"),
            std::string::npos);
}

// Each input is unusable in its own way: a secret one character short of 32, a Telegram id with
// letters, and a store whose reads fail.
TEST_F(BackendBootTest, WithoutAUsableKeychainOrTelegramIdNeitherIsPassedNorInherited) {
  archive({{"index.js", kEnvScript}});
  fs::create_directories(data_dir());
  write_file(data_dir() / ".jwt_secret", std::string(31, 'j'));
  write_file(data_dir() / ".db_key", std::string(64, 'a'));
  ScopedEnv id{"KESTRO_TELEGRAM_API_ID", "1234abcd"};
  // Well formed on its own, but of no use without a valid id, so it must be left out as well.
  ScopedEnv hash{"KESTRO_TELEGRAM_API_HASH", std::string(32, 'h')};
  // Planted under the names the backend reads. Just not setting them would let these through, so
  // the run has to unset them.
  ScopedEnv inherited_id{"TELEGRAM_API_ID", "999"};
  ScopedEnv inherited_retired{"KESTRO_DB_KEY_RETIRED", std::string(64, 'f')};
  store->fail(platform::MemoryCredentialStore::Operation::kRead,
              platform::CredentialFailure{platform::CredentialFailureKind::kNoStorageAccess, "no keyring"});
  boot();

  const std::string log = boot_log();
  EXPECT_NE(log.find("[Backend] old .db_key not kept in the keychain ("), std::string::npos) << log;
  EXPECT_NE(log.find("): staying on .db_key\n"), std::string::npos) << log;
  // This line's absence shows that backend_db_keys returned after the first failure without asking
  // for a current key.
  EXPECT_EQ(log.find("local.db key not passed"), std::string::npos) << log;
  // The key file must survive, as the backend goes on using it when no key is passed.
  EXPECT_TRUE(fs::exists(data_dir() / ".db_key"));
  const auto vars = backend_env();
  std::map<std::string, std::string> value(vars.begin(), vars.end());
  for (const char* gone : {"KESTRO_DB_KEY", "KESTRO_DB_KEY_RETIRED", "TELEGRAM_API_ID", "TELEGRAM_API_HASH"}) {
    EXPECT_EQ(value.count(gone), 0u) << gone;
  }
  // In the full order the Telegram variables and the keys come after the chat model, so without
  // them it is the last one.
  EXPECT_EQ(vars.back().first, "KESTRO_CHAT_MODEL");
  // A secret of 31 characters is replaced by a new one, kept private.
  EXPECT_EQ(value["JWT_SECRET"].size(), 96u);
  EXPECT_EQ(read_file(data_dir() / ".jwt_secret"), value["JWT_SECRET"]);
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / ".jwt_secret").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestro::backend_boot
