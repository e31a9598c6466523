/*
 * Tests the local secret, the requests to the backend and the exit steps against servers and child
 * processes that the tests start themselves. BackendTest registers this process as the expected
 * listener, so that a FakeHttpServer passes the listener check; the stranger test overrides this
 * and uses a ForkedListener. The request tests point the backend's address at their server through
 * a ScopedEnv, make the call, then inspect what arrived or was logged. CompanionTest adds copies
 * of a sleep program that play the companions.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/backend_client.h"
#include "backend/exit_path.h"
#include "backend/local_secret.h"
#include "base/log.h"
#include "endpoints/endpoints.h"
#include "shell/dispatch.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/forked_listener.h"
#include "tests/support/temp_dir.h"

namespace kestro::backend {
namespace {

using namespace std::chrono_literals;
using companions::companion_processes;
using companions::kCompanionImages;
using companions::kOllamaImage;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::Gate;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;

// An empty string passes too, so the caller checks the length separately.
bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An address where nothing listens: a server's port, closed again.
std::string closed_address() {
  // The address is taken before the server is destroyed on return, so the port was a real one and
  // is closed by the time the caller uses it.
  FakeHttpServer gone;
  return gone.url();
}

class BackendTest : public ::testing::Test {
 protected:
  // The fake backends of these tests are servers in this process: it plays
  // the companion whose listener the requests may reach.
  BackendTest() { expect_backend_listener(app_, ::getpid()); }
  Runtime runtime_;
  // Declared after runtime_, which it is built on, and so destroyed before it.
  shell::AppHandle app_{runtime_};
};

TEST_F(BackendTest, LocalSecretIsMadeOnceAndSharedAcrossThreadsButDiffersBetweenRuns) {
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) {
    // Eight threads may race to make the first secret; whichever wins, all must get the same one.
    callers.push_back(std::async(std::launch::async, [this] { return *local_secret(app_); }));
  }
  // Asked for while the workers may still be running, so this thread takes part in the race as
  // well.
  const std::string first = *local_secret(app_);
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(is_lower_hex(first)) << first;
  for (auto& c : callers) EXPECT_EQ(c.get(), first);

  // Another application stands for another run of the program.
  Runtime other_runtime;
  shell::AppHandle other(other_runtime);
  EXPECT_NE(*local_secret(other), first);
  std::set<std::string> fresh;
  for (int i = 0; i < 100; ++i) fresh.insert(make_local_secret());
  // A set drops duplicates, so a size of 100 means that no two of the 100 secrets were equal.
  EXPECT_EQ(fresh.size(), 100u);
}

TEST_F(BackendTest, GetLocalSecretCommandRepliesTheSecret) {
  shell::CommandRegistry& registry = app_.commands();
  ASSERT_TRUE(register_local_secret_command(registry).has_value());
  std::optional<shell::Reply> reply;
  shell::deliver_command(app_, shell::Invocation{std::string(kGetLocalSecretCommand), json::Value(json::Object{}),
                                                 [&](shell::Reply r) { reply = std::move(r); }});
  // A synchronous command has answered before delivery returns.
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value()) << reply->error().message;
  // The first star opens the optional that says a reply came, the second the value of a successful
  // reply.
  EXPECT_EQ(**reply, json::Value(*local_secret(app_)));
}

TEST_F(BackendTest, RequestsGoToTheConfiguredBaseAddressWithTheSecretAndNothingReachesTheLog) {
  // Capturing starts before the first request, so the search for the secret at the end covers
  // everything logged in between.
  log::CaptureScope capture;
  FakeHttpServer server;
  server.route("POST", "/api/things", FakeResponse::json(R"({"ok":true})", 201));
  // A trailing slash on the base address does not double the path's.
  ScopedEnv url(endpoints::kBackendUrlVar, server.url("/"));

  auto reply = fetch_backend(app_, {.method = "POST",
                                    .path = "/api/things",
                                    .body = R"({"a":1})",
                                    .content_type = "application/json",
                                    .timeout = 5s});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The route answers 201 rather than the usual 200, which shows that the server's own status is
  // passed through.
  EXPECT_EQ(reply->status, 201);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/things");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header(kLocalHeader), *local_secret(app_));

  EXPECT_FALSE(fetch_backend(app_, {.path = "/api/things"}).has_value()) << "a call without a time-out";

  // The exit's own request (answered 404 here: no route) goes the same way.
  stop_for_exit(app_);
  // One request from the first fetch and one from the exit; had the call without a time-out gone
  // out, there would be three.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, kPrepareExitPath);
  EXPECT_EQ(server.requests()[1].header(kLocalHeader), *local_secret(app_));
  const std::string logged = capture.sink().text();
  // Proves that the capture received lines, so the absence of the secret below is not just an
  // empty log.
  EXPECT_NE(logged.find("[main] exit"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(*local_secret(app_)), std::string::npos);
}

TEST_F(BackendTest, PrepareExitEndsAtOnceWhateverTheBackendAnswersOrWhenNoneListens) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: no backend at all
  };
  const Case cases[] = {{"ok", 200}, {"server error", 500}, {"refused secret", 401}, {"nobody listening", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    if (c.status) server.route("POST", std::string(kPrepareExitPath), FakeResponse::text("busy", *c.status));
    ScopedEnv url(endpoints::kBackendUrlVar, c.status ? server.url() : closed_address());
    // The clock never moves: only an immediate end returns.
    ManualClock clock;
    post_prepare_exit(app_, {.scheduler = &clock});
    // Without a status the address did not lead to this server, so it has no request to inspect.
    if (!c.status) continue;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kPrepareExitPath);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header(kLocalHeader), *local_secret(app_));
  }
}

TEST_F(BackendTest, AListenerTheProgramDidNotStartGetsNoRequestAndTheLogSaysSo) {
  struct Case {
    const char* name;
    const char* host;
    int companion;  // the process the boot found listening (0: none yet)
    std::string reason;
  };
  // In the first two cases the expected process is this one while the port belongs to the forked
  // child. Both spellings of the host pass the loopback test and so reach the ownership check; the
  // third case stops earlier, at process id 0.
  const Case cases[] = {
      {"the companion listens elsewhere", "127.0.0.1", ::getpid(), "is not held by process"},
      {"the companion listens elsewhere, by name", "localhost", ::getpid(), "is not held by process"},
      {"no companion listens yet", "127.0.0.1", 0, "the backend companion is not listening yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another local user's server, bound to the companion's port first.
    testing::ForkedListener stranger;
    ASSERT_GT(stranger.port(), 0);
    ScopedEnv url(endpoints::kBackendUrlVar, fmt::format("http://{}:{}", c.host, stranger.port()));
    // Replaces the id that the fixture's constructor stored.
    expect_backend_listener(app_, c.companion);
    log::CaptureScope capture;
    ManualClock clock;  // never moves: a request that went out would hang here

    auto reply = fetch_backend(app_, {.method = "POST", .path = "/api/things", .timeout = 5s}, {.scheduler = &clock});
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().message.find("the backend request was not sent: "), std::string::npos)
        << reply.error().message;
    // The exit makes its own attempt at a request, which accounts for the second log line looked
    // for below.
    stop_for_exit(app_, {.scheduler = &clock});

    // The first connection the stranger saw is the test's own.
    stranger.probe("probe\r\n\r\n");
    EXPECT_EQ(stranger.first_connection(), "probe\r\n\r\n");
    const std::string logged = capture.sink().text();
    for (const char* what :
         {"[backend] POST /api/things not sent: ", "[backend] POST /api/system/prepare-exit not sent: "}) {
      const auto at = logged.find(what);
      ASSERT_NE(at, std::string::npos) << logged;
      // The search starts at the message itself, so a reason logged earlier, for the other
      // request, cannot satisfy it.
      EXPECT_NE(logged.find(c.reason, at), std::string::npos) << logged;
    }
    EXPECT_EQ(logged.find(*local_secret(app_)), std::string::npos);
  }
}

TEST_F(BackendTest, PrepareExitWaitsForASilentBackendExactlyUntilItsTimeOut) {
  FakeHttpServer server;
  auto gate = std::make_shared<Gate>();
  FakeResponse held = FakeResponse::text("late");
  // The server keeps this reply back until the gate is released, so only the time-out can end the
  // call.
  held.hold = gate;
  server.route("POST", std::string(kPrepareExitPath), held);
  ScopedEnv url(endpoints::kBackendUrlVar, server.url());

  ManualClock clock;
  std::atomic<bool> returned{false};
  std::thread exiting([&] {
    post_prepare_exit(app_, {.scheduler = &clock});
    returned = true;
  });
  // The request has to be under way before the clock moves. If the time-out were set after an
  // advance, it would count from the later time and the join below could hang.
  server.wait_for_requests(1);
  // With the limit at 2500 ms this stops at 2499 ms, one short of it; the next advance reaches it
  // exactly.
  clock.advance(kPrepareExitTimeout - 1ms);
  EXPECT_FALSE(returned.load());
  clock.advance(1ms);
  exiting.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(kPrepareExitTimeout, 2s + 500'000'000ns);
  // Lets the held reply go before the server is destroyed at the end of the test.
  gate->release();
}

class CompanionTest : public BackendTest {
 protected:
  CompanionTest() {
    // Replaces whatever rights the folder was made with by owner-only ones, as a folder named in
    // XDG_RUNTIME_DIR is expected to have.
    std::filesystem::permissions(run_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // A stand-in under each companion's name.
    for (std::string_view image : kCompanionImages) {
      std::filesystem::copy_file("/bin/sleep", dir_ / std::string(image));
    }
  }
  platform::ChildProcess start(std::string_view image) {
    // The argument makes the copied sleep run for 30 seconds: long enough to be alive when the
    // exit kills it, yet it ends by itself if a test stops early.
    auto child = platform::ChildProcess::spawn({.program = dir_ / std::string(image), .args = {"30"}});
    EXPECT_TRUE(child.has_value()) << child.error().message;
    return std::move(*child);
  }
  TempDir dir_;
  // Declared before runtime_dir_, whose initialiser reads its path.
  TempDir run_;
  // The companion records live in the runtime folder: a private one.
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", run_.path().string()};
};

TEST_F(CompanionTest, ExitKillsTheCompanionsWeStartedAndSparesAProcessOfTheSameName) {
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    std::vector<platform::ChildProcess> ours;
    for (std::string_view image : kCompanionImages) {
      ours.push_back(start(image));
      // The test keeps its own handle to each registered child, to look at how it ended.
      companion_processes(app_)->add(image, ours.back());
    }
    platform::ChildProcess stranger = start(kOllamaImage);  // same name, not registered

    kill_stale_processes(app_, wait);
    for (const auto& child : ours) {
      if (wait) {
        // Has to come before the wait below, which would itself block until the child ended and so
        // hide a return that came too early.
        EXPECT_TRUE(child.try_wait().has_value()) << "collected before returning";
      }
      // No exit code but a signal shows that the child was killed and did not simply finish its
      // sleep.
      EXPECT_EQ(child.wait(), (platform::ExitStatus{std::nullopt, SIGKILL}));
    }
    EXPECT_FALSE(stranger.try_wait().has_value()) << "a process we did not register still runs";
    // Signal 0 delivers nothing; it only asks whether the process exists.
    EXPECT_EQ(::kill(stranger.pid(), 0), 0);
    (void)stranger.kill();
    stranger.wait();
  }
  // Ended children leave the list as new ones come.
  companion_processes(app_)->add(kOllamaImage, start(kOllamaImage));
  EXPECT_EQ(companion_processes(app_)->children(kOllamaImage).size(), 1u);
  // Ends the child added just above, so that it does not outlive the test.
  kill_stale_processes(app_, true);
}

TEST(ExitCodeTests, OneTestPerCodeInOrder) {
  struct Case {
    std::vector<std::int32_t> codes;
    std::string want;
  };
  // An empty list adds nothing, each code adds one test with a trailing space, and negative codes
  // keep their sign down to the lowest 32-bit value.
  const Case cases[] = {
      {{}, ""},
      {{0, 3010}, R"(if not "!r!"=="0" if not "!r!"=="3010" )"},
      {{0, 3010, 1641}, R"(if not "!r!"=="0" if not "!r!"=="3010" if not "!r!"=="1641" )"},
      {{-1, INT32_MIN}, R"(if not "!r!"=="-1" if not "!r!"=="-2147483648" )"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer must survive, since the function appends.
    std::string buffer = "prefix ";
    append_exit_code_tests(c.codes, buffer);
    EXPECT_EQ(buffer, "prefix " + c.want);
  }
}

}  // namespace
}  // namespace kestro::backend
