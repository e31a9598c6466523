// The connection commands against a fake backend, time-outs on the manual
// clock.
#include "connector_gdrive/gdrive_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "backend/local_secret.h"
#include "connector_gdrive/drive_source.h"
#include "platform/fake/fake_shell_services.h"
#include "tests/support/connector_sync_world.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::connector_gdrive {
namespace {

using namespace std::chrono_literals;
using std::string;
using std::vector;
using testing::FakeResponse;

// The fake backend routes on the path alone; the "?purpose=drive" part shows up only in the
// recorded target.
constexpr std::string_view kAuthPath = "/api/auth/google";
constexpr std::string_view kStatusPath = "/api/auth/google/status";

// Fails each open, to reach the branch where the address passes the web check but the launcher
// itself gives an error.
class RefusingLauncher final : public platform::UriLauncher {
 public:
  Status open(std::string_view) override { return fail("no browser here"); }
};

// Points BACKEND_URL at a fake backend for the length of a test. url_ must stay declared after
// backend_, because its initializer asks backend_ for the address.
class GdriveCommandsTest : public testing::ConnectorSyncWorld {
 protected:
  // Installs one canned status reply, asks for the status and flattens the outcome to a string, so
  // that success and failure can be compared in the same way.
  string status_json(FakeResponse reply) {
    backend_.route("GET", string(kStatusPath), std::move(reply));
    auto status = gdrive_connection_status(app_);
    return status ? json::write(*status) : "error: " + status.error().message;
  }

  testing::FakeHttpServer backend_;
  testing::ScopedEnv url_{"BACKEND_URL", backend_.url()};
  platform::FakeUriLauncher launcher_;
};

// Runs the replies through gdrive_connect one by one and checks both the error text and what the
// launcher was given. The first case has url and error together and must succeed, which fixes the
// precedence of the address.
TEST_F(GdriveCommandsTest, ConnectOpensOnlyAWebAddressTheBackendNames) {
  const struct {
    FakeResponse reply;
    string error;  // empty: success
    vector<string> opened;
  } cases[] = {
      {FakeResponse::json(R"({"url":"https://accounts.example/o?x=1","error":"ignored"})"),
       "",
       {"https://accounts.example/o?x=1"}},
      {FakeResponse::json(R"({"error":"Google sign-in is not configured"})", 500),
       "Google sign-in is not configured",
       {}},
      {FakeResponse::json("{}"), "Backend returned 200 OK", {}},
      {FakeResponse::json(R"({"url":null,"error":null})", 503), "Backend returned 503 Service Unavailable", {}},
      {FakeResponse::text("<html>", 502), "Bad response from backend (502 Bad Gateway): ", {}},
      {FakeResponse::json(R"({"url":"file:///etc/passwd"})"),
       "Could not open browser: only http and https addresses are opened",
       {}},
      {FakeResponse::json(R"x({"url":"javascript:alert(1)"})x"),
       "Could not open browser: only http and https addresses are opened",
       {}},
      {FakeResponse::json(R"({"url":"https:///no-host"})"),
       "Could not open browser: only http and https addresses are opened",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // A new launcher for each case keeps an address opened earlier out of the comparison below.
    platform::FakeUriLauncher launcher;
    backend_.route("GET", string(kAuthPath), c.reply);
    Status connected = gdrive_connect(app_, launcher);
    if (c.error.empty()) {
      EXPECT_TRUE(connected) << connected.error().message;
    } else {
      ASSERT_FALSE(connected);
      // Only the expected prefix is compared, because the 502 case ends in the parser's own
      // message, which the table leaves open.
      EXPECT_EQ(connected.error().message.substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(launcher.opened(), c.opened);
  }
  const auto requests = backend_.requests();
  EXPECT_EQ(requests.front().target, "/api/auth/google?purpose=drive");
  EXPECT_EQ(requests.front().header("x-kestro-local"), *backend::local_secret(app_));

  // Plain http with a port passes the address check, so the error can only come from the launcher.
  backend_.route("GET", string(kAuthPath), FakeResponse::json(R"({"url":"http://127.0.0.1:4003/x"})"));
  RefusingLauncher refusing;
  EXPECT_EQ(gdrive_connect(app_, refusing).error().message, "Could not open browser: no browser here");
}

TEST_F(GdriveCommandsTest, DisconnectAndStatus) {
  backend_.route("DELETE", string(kAuthPath), FakeResponse::text("", 204));
  EXPECT_TRUE(gdrive_disconnect(app_));
  EXPECT_EQ(backend_.requests().back().method, "DELETE");
  EXPECT_EQ(backend_.requests().back().target, "/api/auth/google?purpose=drive");
  // A grant the backend does not know is reported as a failure, not taken as already disconnected.
  backend_.route("DELETE", string(kAuthPath), FakeResponse::json("{}", 404));
  EXPECT_EQ(gdrive_disconnect(app_).error().message, "Disconnect failed: 404 Not Found");

  EXPECT_EQ(
      status_json(FakeResponse::json(
          R"({"data":{"drive":{"connected":true,"accountEmail":"ana@example.org"}},"canConnect":{"drive":true}})")),
      R"({"connected":true,"email":"ana@example.org","can_connect":true})");
  // An empty object is a valid answer: absent parts leave the defaults, and the missing email is
  // written as null.
  EXPECT_EQ(status_json(FakeResponse::json("{}")), R"({"connected":false,"email":null,"can_connect":false})");
  EXPECT_EQ(status_json(FakeResponse::json(R"({"data":null,"canConnect":{"drive":false}})")),
            R"({"connected":false,"email":null,"can_connect":false})");
  // A drive object must say whether it is connected; without that field the parse fails. The 26
  // characters compared are the length of "error: Status parse error:".
  EXPECT_EQ(status_json(FakeResponse::json(R"({"data":{"drive":{"accountEmail":"a"}}})")).substr(0, 26),
            "error: Status parse error:");
  // The same {} that succeeds with 200 fails here, since the status command checks the code before
  // it reads the body.
  EXPECT_EQ(status_json(FakeResponse::json("{}", 503)), "error: Status endpoint error: 503 Service Unavailable");
}

// Holds back the reply to each command and moves the manual clock up to its time-out and then onto
// it, so that the exact limits are checked without real waiting.
TEST_F(GdriveCommandsTest, UnansweredRequestsEndAtTheirTimeOuts) {
  const struct {
    std::string method;
    std::string path;
    std::chrono::seconds timeout;
    std::function<Status()> call;
  } cases[] = {
      {"GET", string(kStatusPath), 10s,
       [this]() -> Status {
         KESTRO_TRY(auto status, gdrive_connection_status(app_));
         return ok();
       }},
      {"GET", string(kAuthPath), 15s, [this] { return gdrive_connect(app_, launcher_); }},
      {"DELETE", string(kAuthPath), 15s, [this] { return gdrive_disconnect(app_); }},
  };
  // Counts over all the cases, because wait_for_requests is given the running total of this
  // backend and not a number per route.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto gate = std::make_shared<testing::Gate>();
    FakeResponse held = FakeResponse::json("{}");
    held.hold = gate;
    backend_.route(c.method, c.path, held);
    std::promise<string> answer;
    auto answered = answer.get_future();
    // The command blocks until its time-out, so it needs a thread of its own while the test moves
    // the clock.
    std::thread caller([&] {
      Status done = c.call();
      answer.set_value(done ? "ok" : done.error().message);
    });
    // The clock may move only once the request has arrived; advanced earlier, the time could pass
    // before the call had begun to wait.
    backend_.wait_for_requests(++sent);
    // For the status command this is 9 s, where the call must still be pending; the last second
    // below completes the 10 s and ends it.
    clock_.advance(c.timeout - 1s);
    EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
    clock_.advance(1s);
    const string text = answered.get();
    caller.join();
    // The reply is let go only after the caller has finished, so the time-out alone can have ended
    // the call.
    gate->release();
    EXPECT_EQ(text.substr(0, 21), "Backend unreachable: ");
  }
  EXPECT_EQ(launcher_.opened(), vector<string>{});
}

TEST_F(GdriveCommandsTest, NothingListeningAndATrailingSlash) {
  {
    // The refused address holds only within this block; the next part sets its own.
    testing::ScopedEnv nowhere("BACKEND_URL", testing::refused_url());
    EXPECT_EQ(gdrive_disconnect(app_).error().message.substr(0, 21), "Backend unreachable: ");
  }
  testing::ScopedEnv slash("BACKEND_URL", backend_.url("/"));
  backend_.route("GET", "/" + string(kStatusPath), FakeResponse::json("{}"));
  EXPECT_TRUE(gdrive_connection_status(app_));
  // The doubled slash is expected: the base address is used as configured and not normalised.
  EXPECT_EQ(backend_.requests().back().target, "//api/auth/google/status");
}

}  // namespace
}  // namespace kestro::connector_gdrive
