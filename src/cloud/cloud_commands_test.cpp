#include "cloud/cloud_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "identity/credential_entries.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_cloud.h"

namespace kestro::cloud {
namespace {

using testing::FakeResponse;

// The commands through the real dispatcher, with the credential store and
// the opener the program would register.
class CloudCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_cloud_session_commands(harness_.commands()));
    harness_.app().state().manage<platform::CredentialStore>(store_);
    harness_.app().state().manage<platform::UriLauncher>(browser_);
  }

  testing::FakeCloud cloud_;
  testing::CommandHarness harness_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  // Kept by its concrete type so a test can ask which address was opened.
  std::shared_ptr<testing::StandInBrowser> browser_ = std::make_shared<testing::StandInBrowser>();
};

TEST_F(CloudCommandsTest, RefreshAnswersTheTokenNullWithoutASessionAndOtherFailuresAsErrors) {
  // Nothing is stored yet, and the missing session is answered as null rather than as an error.
  EXPECT_EQ(harness_.answer("refresh_cloud_session", "{}"), "null");
  // A token whose expiry cannot be read is handed out as it is while there is no refresh token to
  // renew it with.
  ASSERT_TRUE(identity::write_session_token(*store_, "no-expiry", false));
  EXPECT_EQ(harness_.answer("refresh_cloud_session", "{}"), R"("no-expiry")");
  // With a refresh token present the same access token is renewed first. The refusal carries no
  // code, so it ends as an expired session.
  ASSERT_TRUE(identity::write_session_token(*store_, "refresh-1", true));
  cloud_.service().route("POST", "/api/auth/desktop-refresh", FakeResponse::json(R"({"error":{}})", 401));
  EXPECT_EQ(harness_.answer("refresh_cloud_session", "{}"), "ERR: AUTH_EXPIRED");
}

TEST_F(CloudCommandsTest, BothSignInsAnswerTheAccount) {
  // The reply names no email, so the address typed by the user is answered, capitals included.
  cloud_.service().route("POST", "/api/auth/login", FakeResponse::json(R"({"accessToken":"a1"})"));
  EXPECT_EQ(harness_.answer("cloud_login", R"({"email":"Me@x.test","password":"p"})"), R"("Me@x.test")");

  cloud_.service().route("POST", "/api/auth/ott", FakeResponse::json(R"({"token":"a2","email":"web@x.test"})"));
  EXPECT_EQ(harness_.answer("start_desktop_login_flow", "{}"), R"({"email":"web@x.test"})");
  // The registered opener, not the desktop's browser, was asked.
  EXPECT_EQ(browser_->first_visit().opened.rfind(cloud_.site_base() + "/account/login?desktop_port=", 0), 0u);
  // The browser sign-in has replaced the "a1" stored by the password sign-in above.
  EXPECT_EQ(identity::read_session_token(*store_, false).value(), "a2");
}

}  // namespace
}  // namespace kestro::cloud
