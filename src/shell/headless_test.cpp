// Drives `serve` and `invoke` as separate processes of the fixture program,
// with the per-user runtime folder in a temporary folder.
#include "shell/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "shell/headless_socket.h"
#include "shell/single_instance.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kestro::shell {
namespace {
namespace fs = std::filesystem;
using kestro::testing::read_line;

// The out and err fields are the parent's read ends of the child's output pipes. Passing a Child
// to finish closes both and reaps the process, so each Child goes there once.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

struct Finished {
  int code = -1;
  std::string out;
  std::string err;
};

// Takes over fd and closes it. The loop ends at the end of the stream, which comes only when every
// copy of the pipe's write end is closed; a read error ends it too, with what was read so far.
std::string read_all(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return data;
}

// A last piece without a newline is left out: "a\nb\nc" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class HeadlessTest : public ::testing::Test {
 protected:
  // Builds the base environment of the children, as spawn passes env_ in place of the test's own.
  // Pointing the runtime folder, home and data folder into tmp_ keeps each test apart from the
  // others and from the user's files.
  HeadlessTest() {
    ::chmod(tmp_.path().c_str(), 0700);
    env_.push_back("XDG_RUNTIME_DIR=" + tmp_.path().string());
    env_.push_back("HOME=" + tmp_.path().string());
    env_.push_back("XDG_DATA_HOME=" + (tmp_ / "data").string());
    // Not inherited, so options for a sanitizer build have to be copied over by name.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
    }
  }

  // `input`, when given, is the child's whole standard input.
  Child spawn(std::vector<std::string> args, std::vector<std::string> extra_env = {},
              std::string_view program_name = "shell_headless_fixture",
              std::optional<std::string> input = std::nullopt) {
    const fs::path program = testing::build_bin_dir() / program_name;
    args.insert(args.begin(), program.string());
    // The pointers refer into the strings of args, so the program name must be inserted first; a
    // later change to the vector could leave them dangling. The envp array below depends on env in
    // the same way.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of spawned children, including later ones. A
    // stray write end in another child would keep read_all from seeing the end. The dup2 actions
    // below make copies without the flag, and those are what the child uses.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // SIGINT and SIGTERM blocked from birth, as the program blocks them
    // itself: a signal sent early waits for the program's own handling.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    // Closing the write end afterwards gives the child its end of input; an empty string writes
    // nothing, so the child sees that end at once.
    if (input) {
      // Small enough for the pipe's buffer: the child reads it when it likes.
      EXPECT_EQ(::write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
    }
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
  }

  static Finished finish(Child child) {
    Finished f;
    // Both pipes are drained before waiting, so a chatty child never blocks.
    std::string err_text;
    // Reading one pipe after the other could deadlock: the child would stall on a full error pipe
    // while the test waited for standard output to end.
    std::thread err_reader([&] { err_text = read_all(child.err); });
    f.out = read_all(child.out);
    err_reader.join();
    f.err = std::move(err_text);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // A child ended by SIGTERM, signal 15, gives 143, so it cannot be mistaken for an ordinary
    // exit with 1 or 2.
    f.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return f;
  }

  Finished run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    return finish(spawn(std::move(args), std::move(extra_env)));
  }

  // Starts `serve` and waits for its ready line.
  Child serve() {
    Child child = spawn({"serve"});
    // Blocks until the server has printed its line, so a test that goes on from here can connect
    // without polling.
    std::string ready = read_line(child.out);
    EXPECT_EQ(ready, serve_ready_line(socket_path().string()));
    return child;
  }

  fs::path runtime_folder() const { return tmp_ / "kestro"; }
  fs::path socket_path() const { return runtime_folder() / kSocketFileName; }

  testing::TempDir tmp_;
  std::vector<std::string> env_;
};

TEST_F(HeadlessTest, InvokeRunsInProcessAndAnswersWithTextAndExitCode) {
  auto unknown = run({"invoke", "Vault_search", "{}"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "Command Vault_search not found\n");

  // Uses spawn instead of run because the expected answer contains the child's pid. With no server
  // running, that pid is the invoking process itself.
  Child greet = spawn({"invoke", "greet", R"({"name":"Ada"})"});
  pid_t pid = greet.pid;
  auto greeted = finish(greet);
  EXPECT_EQ(greeted.code, 0) << greeted.err;
  EXPECT_EQ(greeted.out, "\"Hello, Ada from " + std::to_string(pid) + "\"\n");

  auto bad_args = run({"invoke", "greet", R"({"name":5})"});
  EXPECT_EQ(bad_args.code, 1);
  EXPECT_EQ(bad_args.out, "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string\n");

  auto thrown = run({"invoke", "vault_clear_all"});
  EXPECT_EQ(thrown.code, 1);
  EXPECT_EQ(thrown.out, "INTERNAL_ERROR: command vault_clear_all failed unexpectedly\n");

  // Usage errors exit with 2, and the bad JSON below is explained on standard error, while a
  // failing command exits with 1 and puts its text on standard output.
  EXPECT_EQ(run({"invoke"}).code, 2);
  auto bad_json = run({"invoke", "greet", "{name}"});
  EXPECT_EQ(bad_json.code, 2);
  EXPECT_NE(bad_json.err.find("the arguments are not valid JSON"), std::string::npos);

  auto startup_failed = run({"invoke", "greet", R"({"name":"x"})"}, {"FIXTURE_STARTUP_FAILS=1"});
  EXPECT_EQ(startup_failed.code, 1);
  EXPECT_EQ(startup_failed.out, "start-up failed for the test\n");
}

TEST_F(HeadlessTest, TheProgramAnswersAnUnknownCommand) {
  auto unknown = finish(spawn({"invoke", "Vault_search", "{}"}, {}, "kestro_desktop"));
  EXPECT_EQ(unknown.code, 1) << unknown.err;
  EXPECT_EQ(unknown.out, "Command Vault_search not found\n");
}

TEST_F(HeadlessTest, InvokeWritesEventsInOrderOnStandardError) {
  auto searched = run({"invoke", "vault_search", R"({"query":"tax"})"});
  EXPECT_EQ(searched.code, 0) << searched.err;
  EXPECT_EQ(searched.out, "[\"hit\"]\n");
  std::vector<std::string> events;
  for (const auto& line : lines_of(searched.err)) {
    if (line.rfind("{\"event\"", 0) == 0) events.push_back(line);
  }
  // One started event and three progress events. Asserted because the checks below index up to 3.
  ASSERT_EQ(events.size(), 4u) << searched.err;
  EXPECT_EQ(events[0], R"({"event":"started","payload":{"command":"vault_search"}})");
  for (int step = 1; step <= 3; ++step) {
    EXPECT_EQ(events[step],
              R"({"event":"search-progress","payload":{"query":"tax","step":)" + std::to_string(step) + "}}");
  }
}

// Unlike invoke, which prints the same failure on standard output, serve leaves that stream empty,
// so a caller waiting for the ready line sees only its end.
TEST_F(HeadlessTest, ServeStopsWhenItsStartUpFails) {
  auto failed = run({"serve"}, {"FIXTURE_STARTUP_FAILS=1"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("start-up failed for the test"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(socket_path()));
}

// The signal may arrive before the program is ready for it; the mask set in spawn keeps it pending
// until then. An interrupted invoke prints no answer and exits with 1.
TEST_F(HeadlessTest, StopSignalDuringInvokeRunsTheExitPath) {
  // The gate holds this call until a second one arrives, which never does.
  Child held = spawn({"invoke", "vault_index_folder", R"({"path":"gate:2"})"});
  ::kill(held.pid, SIGTERM);
  auto stopped = finish(held);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_NE(stopped.err.find("exit path ran"), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("interrupted while vault_index_folder ran"), std::string::npos);
}

TEST_F(HeadlessTest, ServeOwnsTheSocketAndTheLockAndAnswersInvoke) {
  Child server = serve();

  struct stat folder {
  }, socket{};
  ASSERT_EQ(::lstat(runtime_folder().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(socket_path().c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  EXPECT_EQ(socket.st_uid, ::geteuid());

  // The answer names the serving process, not the invoking one.
  auto greeted = run({"invoke", "greet", R"({"name":"Ada"})"});
  EXPECT_EQ(greeted.code, 0) << greeted.err;
  EXPECT_EQ(greeted.out, "\"Hello, Ada from " + std::to_string(server.pid) + "\"\n");
  auto unknown = run({"invoke", "Vault_search", "{}"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "Command Vault_search not found\n");

  auto second = run({"serve"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  // The refused copy left the first one's socket alone.
  EXPECT_TRUE(fs::exists(socket_path()));

  ::kill(server.pid, SIGTERM);
  // Here SIGTERM is the ordinary way to stop, so the code is 0, while an interrupted invoke gives
  // 1.
  auto stopped = finish(server);
  EXPECT_EQ(stopped.code, 0);
  EXPECT_NE(stopped.err.find("exit path ran"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_path()));
  // The lock is free again.
  auto lock = InstanceLock::try_acquire(runtime_folder());
  ASSERT_TRUE(lock.has_value());
  EXPECT_NE(*lock, nullptr);
}

TEST_F(HeadlessTest, ThousandConcurrentRequestsEachAnsweredOnceAndFaultsDoNotStopTheServer) {
  Child server = serve();
  constexpr int kConnections = 100;
  constexpr int kPerConnection = 10;
  constexpr int kTotal = kConnections * kPerConnection;
  // The gate opens at 1000 calls, 100 connections times 10 requests, so an answer to any of them
  // shows that the server held all 1000 at once.
  const std::string path = "gate:" + std::to_string(kTotal);

  std::vector<LineClient> clients;
  for (int c = 0; c < kConnections; ++c) {
    auto client = LineClient::connect(socket_path());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    clients.push_back(std::move(*client));
  }
  // Every request is sent before any can be answered: the handler holds
  // them all until the last one arrives.
  for (int c = 0; c < kConnections; ++c) {
    for (int r = 0; r < kPerConnection; ++r) {
      json::Object args;
      args["path"] = json::Value(path);
      // The id encodes the connection: request 4 on connection 37 has id 374, and 374 / 10 gives
      // 37 again when the answer is checked.
      ASSERT_TRUE(clients[c]
                      .write_line(request_line("vault_index_folder", json::Value(std::move(args)),
                                               json::Value(c * kPerConnection + r)))
                      .has_value());
    }
  }
  std::map<std::int64_t, int> answers;
  for (int c = 0; c < kConnections; ++c) {
    for (int r = 0; r < kPerConnection; ++r) {
      // Answers on one connection may come in any order, so the loop index is not compared with
      // the id; only its connection and its count are checked.
      auto line = clients[c].read_line();
      ASSERT_TRUE(line.has_value() && line->has_value());
      auto answer = json::parse(**line);
      ASSERT_TRUE(answer.has_value()) << **line;
      EXPECT_EQ((*answer)["ok"].as_str(), path);
      auto id = (*answer)["id"].as_i64();
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id / kPerConnection, c) << "answer on the wrong connection";
      answers[*id]++;
    }
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kTotal));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;

  // A throwing handler answers once with a text; the server goes on.
  LineClient& client = clients[0];
  ASSERT_TRUE(client.write_line(request_line("vault_clear_all", json::Object{}, json::Value("t"))).has_value());
  EXPECT_EQ(**client.read_line(),
            R"({"error":"INTERNAL_ERROR: command vault_clear_all failed unexpectedly","id":"t"})");
  // Bad request lines are answered too.
  ASSERT_TRUE(client.write_line("not json").has_value());
  auto bad = json::parse(**client.read_line());
  ASSERT_TRUE(bad.has_value());
  // No id can be read from such a line, so the answer carries null; its error is only checked to
  // be a string.
  EXPECT_TRUE((*bad)["id"].is_null());
  EXPECT_TRUE((*bad)["error"].is_string());
  ASSERT_TRUE(client.write_line(R"({"args":{}})").has_value());
  EXPECT_EQ(**client.read_line(),
            R"({"error":"invalid request: one JSON object with a \"command\" text is expected","id":null})");
  ASSERT_TRUE(
      client.write_line(request_line("greet", json::Value(json::Object{{"name", json::Value("B")}}), json::Value(7)))
          .has_value());
  EXPECT_EQ(**client.read_line(), R"({"id":7,"ok":"Hello, B from )" + std::to_string(server.pid) + "\"}");

  clients.clear();
  ::kill(server.pid, SIGINT);
  EXPECT_EQ(finish(server).code, 0);
}

TEST_F(HeadlessTest, InvokeReadsItsArgumentsFromStandardInputWithADash) {
  struct Case {
    std::string input;
    int code;
    std::string out;  // standard output, or a piece of standard error for usage errors
  };
  // The second input has a newline between its tokens and one at the end, so reading a single line
  // would not be enough. Empty input is a usage error, not an empty argument object.
  const Case cases[] = {
      {R"({"name":"Ada"})", 0, "\"Hello, Ada from "},
      {"{\"name\":\n \"multi-line\"}\n", 0, "\"Hello, multi-line from "},
      {"", 2, "the arguments are not valid JSON"},
      {"{name}", 2, "the arguments are not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto done = finish(spawn({"invoke", "greet", "-"}, {}, "shell_headless_fixture", c.input));
    EXPECT_EQ(done.code, c.code) << done.err;
    if (c.code == 0) {
      // Tests for a prefix, as the rest holds the child's pid, which is not known here.
      EXPECT_EQ(done.out.rfind(c.out, 0), 0u) << done.out;
    } else {
      EXPECT_NE(done.err.find(c.out), std::string::npos) << done.err;
    }
  }
  // The same through a serving copy.
  Child server = serve();
  // The pid in the answer is the server's, so the arguments were read by the invoking process and
  // passed on over the socket.
  auto remote = finish(spawn({"invoke", "greet", "-"}, {}, "shell_headless_fixture", R"({"name":"Bo"})"));
  EXPECT_EQ(remote.code, 0) << remote.err;
  EXPECT_EQ(remote.out, "\"Hello, Bo from " + std::to_string(server.pid) + "\"\n");
  ::kill(server.pid, SIGTERM);
  finish(server);
}

TEST_F(HeadlessTest, InvokeRefusesALinkPlantedAtTheSocketPathAndSendsNothing) {
  ASSERT_TRUE(fs::create_directory(runtime_folder()));
  ::chmod(runtime_folder().c_str(), 0700);
  const fs::path other = tmp_ / "other.sock";
  // Non-blocking, so the accept at the end fails at once when no connection is waiting instead of
  // hanging the test.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, other.c_str(), other.native().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  fs::create_symlink(other, socket_path());

  auto refused = run({"invoke", "greet", R"({"name":"Ada"})"});
  EXPECT_EQ(refused.code, 1);
  // Empty standard output also shows that invoke did not fall back to running the command in its
  // own process.
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("refusing to connect: " + socket_path().string() + " is a symbolic link"),
            std::string::npos)
      << refused.err;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "nobody connected to the other listener";
  EXPECT_TRUE(fs::is_symlink(socket_path())) << "the planted link is left for the user to see";
  ::close(listener);
}

// Waits for the in-process invoke's answer like the program's signal wait.
struct AnswerWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  // Both functions capture this, so the AnswerWaiter has to outlive the run_invoke call they are
  // passed to. The first blocks until the second has been called and returns 0.
  StopWaiter waiter() {
    return StopWaiter{[this] {
                        std::unique_lock lock(mu);
                        cv.wait(lock, [this] { return requested; });
                        return 0;
                      },
                      [this] {
                        std::lock_guard lock(mu);
                        requested = true;
                        cv.notify_all();
                      }};
  }
};

// Calls run_invoke inside the test process with a manual clock, so 30 seconds of waiting for a
// held lock pass without real sleeping.
TEST(InvokeLockWait, WaitsBoundedForTheLockAndSaysSoAfterASecond) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", dir.path().string());
  const fs::path folder = dir / "kestro";
  ASSERT_TRUE(fs::create_directory(folder));
  ::chmod(folder.c_str(), 0700);

  HeadlessHooks hooks;
  hooks.register_commands = [](CommandRegistry& commands) {
    (void)commands.add("greet",
                       [](const CommandCall& call) -> Reply { return json::Value("hi " + call.text("name")); });
  };
  struct Case {
    const char* name;
    // Counts calls to wait.sleep, starting at 1, so -1 is never reached.
    int release_after_pauses;  // -1: never
    int code;
    bool notice;
  };
  // The pauses are a tenth of a second each, as the 300 expected over 30 seconds show. One pause
  // is 0.1 s, too short for the notice; twenty are 2 s, past the one second after which it is
  // printed.
  const Case cases[] = {
      {"freed at once", 1, 0, false},
      {"freed after two seconds", 20, 0, true},
      {"never freed", -1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = InstanceLock::try_acquire(folder);
    ASSERT_TRUE(held && *held);
    std::unique_ptr<InstanceLock> holder = std::move(*held);
    ManualClock clock;
    int pauses = 0;
    InvokeWait wait;
    wait.limit = std::chrono::seconds(30);
    wait.clock = &clock;
    // Advancing the clock is the only way its time passes here. Releasing the lock inside a pause
    // means the next attempt finds it free.
    wait.sleep = [&](Duration d) {
      clock.advance(d);
      if (++pauses == c.release_after_pauses) holder.reset();
    };
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    AnswerWaiter answer;
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0, err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    const int code = run_invoke({"greet", R"({"name":"Ada"})"}, runtime, answer.waiter(), hooks,
                                HeadlessStreams{out, err, stdin}, wait);
    // The text pointers and sizes from open_memstream are valid only after a flush or close, so
    // both streams are closed before their text is read; the buffers then belong to the test and
    // are freed below.
    std::fclose(out);
    std::fclose(err);
    const std::string printed(out_text, out_size), said(err_text, err_size);
    std::free(out_text);
    std::free(err_text);
    EXPECT_EQ(code, c.code) << said;
    EXPECT_EQ(printed, c.code == 0 ? "\"hi Ada\"\n" : "");
    EXPECT_EQ(said.find("waiting for it to finish") != std::string::npos, c.notice) << said;
    if (c.release_after_pauses < 0) {
      EXPECT_NE(said.find("did not become free within 30 s"), std::string::npos) << said;
      EXPECT_EQ(pauses, 300);
    }
  }
}

}  // namespace
}  // namespace kestro::shell
