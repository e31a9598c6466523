// The Drive connection commands through the built program (`serve` from a
// private home, each call a `kestro_desktop invoke`), the backend a fake.
// The desktop's default browser is a stand-in script registered in the
// home's own application list, which writes down each address it is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"
#include "tests/support/stand_in_browser.h"
#include "tests/support/temp_dir.h"

namespace kestro::connector_gdrive {
namespace {

namespace fs = std::filesystem;
using std::string;
using testing::FakeResponse;

// Takes each command through a separate invoke against changing backend replies, so exit code and
// printed text are checked as a caller of the program sees them.
TEST(GdriveInvokeTest, ConnectDisconnectAndStatusThroughTheProgram) {
  testing::TempDir scratch;
  const fs::path opened = scratch.path() / "opened.txt";
  testing::FakeHttpServer backend;
  // A trailing "/" is kept: every path arrives with a doubled slash.
  testing::ServedProgram program(
      {.env = {{"BACKEND_URL", backend.url("/")}},
       .home = testing::home_with_stand_in_browser("printf '%s\\n' \"$1\" >> '" + opened.string() + "'")});
  ASSERT_TRUE(program.serving());
  // The file does not exist until the browser script first runs, so a missing file reads as
  // nothing opened.
  auto read_opened = [&] { return fs::exists(opened) ? testing::read_file(opened) : string(); };

  // The base address ends in "/" and the path starts with one, so routes must be registered with
  // both.
  const string auth = "//api/auth/google";
  backend.route("GET", auth, FakeResponse::json(R"({"url":"file:///etc/passwd"})"));
  auto refused = program.invoke("gdrive_connect", "{}");
  // A failed command ends with exit code 1 and its bare error text in the output; a successful one
  // gives 0 and JSON.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "Could not open browser: only http and https addresses are opened");

  backend.route("GET", auth, FakeResponse::json(R"({"error":"Google sign-in is not configured"})", 503));
  EXPECT_EQ(program.invoke("gdrive_connect", "{}").out, "Google sign-in is not configured");
  backend.route("GET", auth, FakeResponse::json("{}"));
  EXPECT_EQ(program.invoke("gdrive_connect", "{}").out, "Backend returned 200 OK");

  const string consent = "https://accounts.example/o/oauth2/auth?client_id=c&state=s1";
  backend.route("GET", auth, FakeResponse::json(R"({"url":")" + consent + R"(","error":"ignored"})"));
  auto connected = program.invoke("gdrive_connect", "{}");
  EXPECT_EQ(connected.exit_code, 0);
  EXPECT_EQ(connected.out, "null");
  // The command's answer does not show that the script has already written its line, so the file
  // is polled. The newline comes from the script's printf.
  EXPECT_TRUE(testing::eventually([&] { return read_opened() == consent + "\n"; })) << read_opened();

  backend.route("DELETE", auth, FakeResponse::text("", 204));
  EXPECT_EQ(program.invoke("gdrive_disconnect", "{}").out, "null");
  backend.route("DELETE", auth, FakeResponse::json("{}", 404));
  EXPECT_EQ(program.invoke("gdrive_disconnect", "{}").out, "Disconnect failed: 404 Not Found");

  backend.route("GET", "//api/auth/google/status",
                FakeResponse::json(R"({"data":{"drive":{"connected":true,"accountEmail":"ana@example.org"}},)"
                                   R"("canConnect":{"drive":true}})"));
  EXPECT_EQ(program.invoke("gdrive_connection_status", "{}").out,
            R"({"connected":true,"email":"ana@example.org","can_connect":true})");
  backend.route("GET", "//api/auth/google/status", FakeResponse::json("{}"));
  EXPECT_EQ(program.invoke("gdrive_connection_status", "{}").out,
            R"({"connected":false,"email":null,"can_connect":false})");

  std::size_t commands = 0;
  for (const auto& request : backend.requests()) {
    // Counts requests for the sign-in paths alone, whatever else the program may ask of the
    // backend; the prefix also covers the status path and targets with a query.
    if (request.target.starts_with("//api/auth/google")) {
      ++commands;
      // A missing header becomes an empty string, so it fails the length check with the target
      // named.
      EXPECT_EQ(request.header("x-kestro-local").value_or("").size(), 64u) << request.target;
    }
  }
  // Four connects, two disconnects and two status calls: each invoke sent exactly one request, the
  // failed ones included.
  EXPECT_EQ(commands, 8u);
  // The script appends, so a single line proves that the file: address and the error replies
  // opened nothing.
  EXPECT_EQ(read_opened(), consent + "\n");
}

// Checks that all three commands report an absent backend in the same way.
TEST(GdriveInvokeTest, NothingListeningAnswersAtOnce) {
  // serve's backend address is a port that refuses connections.
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  for (const char* command : {"gdrive_connect", "gdrive_disconnect", "gdrive_connection_status"}) {
    auto answer = program.invoke(command, "{}");
    EXPECT_EQ(answer.exit_code, 1);
    // Compares just the 21 characters of the common prefix; the network error after it may vary.
    EXPECT_EQ(answer.out.substr(0, 21), "Backend unreachable: ") << command << ": " << answer.out;
  }
}

}  // namespace
}  // namespace kestro::connector_gdrive
