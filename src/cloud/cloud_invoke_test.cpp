// The cloud session and sign-in commands in the built program, against the
// fake cloud and the real credential store: run under scripts/with-keyring.sh
// (a private session bus with an unlocked keyring). The browser sign-in goes
// through the desktop's default handler, which a private XDG configuration
// points at a stand-in browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "identity/credential_entries.h"
#include "platform/credential_store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::cloud {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using Answer = std::pair<int, std::string>;

class CloudInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::session_keyring(home_.path());
    ASSERT_TRUE(store_);
    // The session's keyring is shared by the whole test run: start signed out.
    identity::delete_session_tokens(*store_);
  }
  void TearDown() override {
    if (store_) identity::delete_session_tokens(*store_);
  }

  // `kestro_desktop invoke COMMAND ARGS`: exit code and standard output
  // without its last line feed; standard error is kept in err_.
  Answer invoke(const std::string& command, const std::string& args) {
    auto env = testing::private_home_env(home_.path(), std::nullopt);
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    auto run = testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env);
    output_ += run.out + run.err;
    err_ = run.err;
    std::string out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {run.exit_code, out};
  }
  void login_answers(FakeResponse response) { cloud_.service().route("POST", "/api/auth/login", response); }
  std::string stored(bool is_refresh) {
    auto token = identity::read_session_token(*store_, is_refresh);
    return token ? *token : "(none)";
  }
  // Every file the program wrote below the private home, joined.
  std::string files_text() const { return testing::files_text(home_.path()); }

  testing::TempDir home_;
  testing::FakeCloud cloud_;
  std::unique_ptr<platform::CredentialStore> store_;
  std::string output_;
  std::string err_;
};

TEST_F(CloudInvokeTest, RenewingWithNothingStoredAnswersNull) {
  EXPECT_EQ(invoke("refresh_cloud_session", "{}"), Answer(0, "null"));
  EXPECT_TRUE(cloud_.service().requests().empty());
}

TEST_F(CloudInvokeTest, PasswordSignInStoresTheTokensAndNeverTheAddressOrPassword) {
  const std::string password = "pw-Qz81vXk";
  const std::string args = R"({"email":" A@Example.test ","password":")" + password + "\"}";
  login_answers(FakeResponse::json(R"({"access_token":"acc-snake","refresh_token":"ref-snake"})"));
  EXPECT_EQ(invoke("cloud_login", args), Answer(0, R"(" A@Example.test ")"));
  EXPECT_EQ(stored(false), "acc-snake");
  EXPECT_EQ(stored(true), "ref-snake");

  login_answers(FakeResponse::json(
      R"({"access_token":"s","accessToken":"acc-A","refresh_token":"s","refreshToken":"ref-A","email":"a@x.test"})"));
  EXPECT_EQ(invoke("cloud_login", args), Answer(0, R"("a@x.test")"));
  EXPECT_EQ(stored(false), "acc-A");
  EXPECT_EQ(stored(true), "ref-A");

  // Signed in as B without a refresh token: A's refresh token is gone.
  login_answers(FakeResponse::json(R"({"accessToken":"acc-B","email":"b@x.test"})"));
  EXPECT_EQ(invoke("cloud_login", args), Answer(0, R"("b@x.test")"));
  EXPECT_EQ(stored(false), "acc-B");
  EXPECT_EQ(stored(true), "(none)");

  const std::pair<FakeResponse, const char*> failures[] = {
      {FakeResponse::json(R"({"refreshToken":"r","email":"e"})"),
       "Login succeeded but no token was returned. Please try again."},
      {FakeResponse::json(R"({"message":"Account locked"})", 401), "Incorrect email or password."},
      {FakeResponse::json(R"({"message":"m"})", 403), "m"},
  };
  for (const auto& [reply, message] : failures) {
    login_answers(reply);
    EXPECT_EQ(invoke("cloud_login", args), Answer(1, message));
    EXPECT_EQ(stored(false), "acc-B");
    EXPECT_EQ(stored(true), "(none)");
  }

  const auto sent = cloud_.requests_to("/auth/login");
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(json::parse(sent[0].body).value(),
            json::parse(R"({"email":" A@Example.test ","password":")" + password + "\"}").value());
  const std::string files = files_text();
  ASSERT_NE(files.find("kestro_desktop::main"), std::string::npos) << "no log written";
  EXPECT_EQ(files.find(password), std::string::npos);
  EXPECT_EQ(output_.find(password), std::string::npos);
  for (const char* token : {"acc-A", "ref-A", "acc-B"}) EXPECT_EQ(files.find(token), std::string::npos) << token;
}

TEST_F(CloudInvokeTest, BrowserSignInThroughTheDefaultBrowser) {
  // The desktop's http handler is the stand-in browser.
  const fs::path visits = home_ / "visits";
  fs::create_directories(visits);
  fs::create_directories(home_ / "data/applications");
  fs::create_directories(home_ / "config");
  const fs::path browser = testing::test_data_dir().parent_path() / "support" / "stand_in_browser.py";
  std::ofstream(home_ / "data/applications/kestro-stand-in-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=python3 " << browser.string() << " "
      << visits.string() << " %u\nMimeType=x-scheme-handler/http;\n";
  std::ofstream(home_ / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=kestro-stand-in-browser.desktop\n";

  cloud_.set_redirect_ott("a%2Bb");
  cloud_.service().route(
      "POST", "/api/auth/ott",
      FakeResponse::json(R"({"token":"acc-web","refreshToken":"ref-web","email":"x<y&z@example.test"})"));
  EXPECT_EQ(invoke("start_desktop_login_flow", "{}"), Answer(0, R"({"email":"x<y&z@example.test"})"));

  // The browser finishes on its own, once the program has answered.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(visits / "visit.json"); })) << err_;
  const json::Value visit = json::parse(testing::read_file(visits / "visit.json")).value();
  ASSERT_TRUE(visit["failure"].is_null()) << visit.dump();
  const std::string port = std::to_string(testing::desktop_port_of(*visit["opened"].if_string()));
  EXPECT_EQ(*visit["opened"].if_string(), cloud_.site_base() + "/account/login?desktop_port=" + port);
  EXPECT_NE(visit["favicon_page"].if_string()->find("<title>KESTRO · Waiting for sign-in</title>"), std::string::npos);
  EXPECT_EQ(*visit["final_url"].if_string(), "http://127.0.0.1:" + port + "/auth/callback?ott=a%2Bb");
  const std::string page = *visit["final_page"].if_string();
  EXPECT_NE(page.find("<title>KESTRO · Signed in</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("x&lt;y&amp;z@example.test"), std::string::npos) << page;

  const auto exchanges = cloud_.requests_to("/auth/ott");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(json::parse(exchanges[0].body).value(), json::parse(R"({"ott":"a+b","client":"desktop"})").value());
  EXPECT_NE(err_.find("[DESKTOP-AUTH] Loopback :" + port + "  — browser opened for sign-in\n"), std::string::npos)
      << err_;
  EXPECT_NE(err_.find("[DESKTOP-AUTH] Signed in as x<y&z@example.test\n"), std::string::npos) << err_;
  EXPECT_EQ(stored(false), "acc-web");
  EXPECT_EQ(stored(true), "ref-web");
  EXPECT_EQ(output_.find("acc-web"), std::string::npos);
}

}  // namespace
}  // namespace kestro::cloud
