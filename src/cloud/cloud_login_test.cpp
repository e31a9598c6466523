/*
 * Runs cloud_login against a fake account service, an in-memory credential store and a clock moved
 * by hand. The tests check the returned text together with what is left in both token entries,
 * since a sign-in can succeed while its refresh token is dropped. The fixture's store and service
 * carry state between sign-ins within a test, which the account-switching steps depend on.
 */
#include "cloud/cloud_login.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "cloud/cloud_session.h"
#include "identity/credential_entries.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/fake_cloud.h"

namespace kestro::cloud {
namespace {

using testing::FakeResponse;
using LoginOp = platform::MemoryCredentialStore::Operation;

std::string login_text(const Result<std::string>& r) { return r ? *r : "ERR: " + r.error().message; }

class CloudLoginTest : public ::testing::Test {
 protected:
  // Sets the service's reply, then signs in with a fixed password. The default address has outer
  // spaces and capitals, so a row that expects it back also shows that the typed text is neither
  // trimmed nor lowercased.
  std::string login(FakeResponse reply, std::string_view email = " Typed@Example.test ") {
    cloud_.service().route("POST", "/api/auth/login", reply);
    return login_text(cloud_login(store_, clock_, email, "pw-Secret9"));
  }
  // A failed read becomes nullopt, so an absent entry can be compared directly with the expected
  // optional.
  std::optional<std::string> stored(bool is_refresh) {
    auto token = identity::read_session_token(store_, is_refresh);
    return token ? std::optional<std::string>(*token) : std::nullopt;
  }

  ManualClock clock_;
  testing::FakeCloud cloud_;
  platform::MemoryCredentialStore store_;
};

TEST_F(CloudLoginTest, RepliesAndWhatTheyStore) {
  struct Case {
    const char* what;
    FakeResponse reply;
    std::string answer;
    std::optional<std::string> access;
    std::optional<std::string> refresh;
  };
  // Rows that expect an error also expect both entries to be empty. The "no token" row does carry
  // a refresh token, which shows that one is not stored without an access token beside it.
  const Case cases[] = {
      {"camel case", FakeResponse::json(R"({"accessToken":"a1","refreshToken":"r1","email":"srv@x.test"})"),
       "srv@x.test", "a1", "r1"},
      {"snake case", FakeResponse::json(R"({"access_token":"a2","refresh_token":"r2"})"), " Typed@Example.test ", "a2",
       "r2"},
      {"camel case wins",
       FakeResponse::json(R"({"access_token":"s","accessToken":"a3","refresh_token":"s","refreshToken":"r3"})"),
       " Typed@Example.test ", "a3", "r3"},
      {"snake case where camel case is no text", FakeResponse::json(R"({"accessToken":1,"access_token":"a4"})"),
       " Typed@Example.test ", "a4", std::nullopt},
      {"empty refresh token", FakeResponse::json(R"({"accessToken":"a5","refreshToken":""})"), " Typed@Example.test ",
       "a5", std::nullopt},
      {"no token", FakeResponse::json(R"({"refreshToken":"r6","email":"e"})"),
       "ERR: Login succeeded but no token was returned. Please try again.", std::nullopt, std::nullopt},
      {"401", FakeResponse::json(R"({"message":"locked out"})", 401), "ERR: Incorrect email or password.", std::nullopt,
       std::nullopt},
      {"403", FakeResponse::json(R"({"message":"m"})", 403), "ERR: m", std::nullopt, std::nullopt},
      {"500 not JSON", FakeResponse::text("oops", 500), "ERR: Server error (500). Please try again.", std::nullopt,
       std::nullopt},
      {"200 not JSON", FakeResponse::text("oops"), "ERR: Unexpected response from server.", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from empty entries; otherwise the tokens of the row before would still be
    // there when a failing row is checked.
    identity::delete_session_tokens(store_);
    EXPECT_EQ(login(c.reply), c.answer);
    EXPECT_EQ(stored(false), c.access);
    EXPECT_EQ(stored(true), c.refresh);
  }
  // The first request stands for the rest, because every row sends the same address and password.
  const auto sent = cloud_.requests_to("/auth/login");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(json::parse(sent[0].body).value(),
            json::parse(R"({"email":" Typed@Example.test ","password":"pw-Secret9"})").value());
  // Signing in must not present an earlier session's token.
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
}

TEST_F(CloudLoginTest, ALaterSignInNeverLeavesAnEarlierAccountsRefreshToken) {
  EXPECT_EQ(login(FakeResponse::json(R"({"accessToken":"a-A","refreshToken":"r-A"})"), "a@x.test"), "a@x.test");
  // This reply has no refresh token, so the entry still holding "r-A" has to be deleted, not left
  // as it was.
  EXPECT_EQ(login(FakeResponse::json(R"({"accessToken":"a-B"})"), "b@x.test"), "b@x.test");
  EXPECT_EQ(stored(false), "a-B");
  EXPECT_EQ(stored(true), std::nullopt);

  // A refresh token that cannot be stored: signed in, and no stale one left.
  EXPECT_EQ(login(FakeResponse::json(R"({"accessToken":"a-A","refreshToken":"r-A"})"), "a@x.test"), "a@x.test");
  // Only the write of this entry is made to fail. The delete that follows still works, which is
  // how "r-A" disappears although "r-C" could not take its place.
  store_.fail_entry(LoginOp::kWrite, "refresh-token", platform::platform_failure("locked"));
  EXPECT_EQ(login(FakeResponse::json(R"({"accessToken":"a-C","refreshToken":"r-C"})"), "c@x.test"), "c@x.test");
  EXPECT_EQ(stored(false), "a-C");
  EXPECT_EQ(stored(true), std::nullopt);

  // An access token that cannot be stored fails the sign-in and keeps the old entries.
  store_.clear_failures();
  EXPECT_EQ(login(FakeResponse::json(R"({"accessToken":"a-A","refreshToken":"r-A"})"), "a@x.test"), "a@x.test");
  store_.fail_entry(LoginOp::kWrite, "access-token", platform::platform_failure("locked"));
  EXPECT_EQ(login(FakeResponse::json(R"({"accessToken":"a-D","refreshToken":"r-D"})")),
            "ERR: Could not save credentials. Please try again.");
  EXPECT_EQ(stored(false), "a-A");
  EXPECT_EQ(stored(true), "r-A");
}

TEST_F(CloudLoginTest, AnUnreachableServiceAndOneThatNeverAnswers) {
  {
    // The base address is read from the environment at every call, so this override takes effect
    // at once.
    testing::ScopedEnv away("VITE_API_URL", testing::refused_url("/api"));
    EXPECT_EQ(login_text(cloud_login(store_, clock_, "a@x.test", "pw")),
              "ERR: Could not reach KESTRO cloud. Check your internet connection.");
  }
  FakeResponse silent = FakeResponse::json("{}");
  // The gate is never opened here, so the reply stays held and only the time-out can end the call.
  silent.hold = std::make_shared<testing::Gate>();
  cloud_.service().route("POST", "/api/auth/login", silent);
  auto call = std::async(std::launch::async, [this] { return cloud_login(store_, clock_, "a@x.test", "pw"); });
  // The request must have arrived before the clock moves. If the clock were advanced first, the
  // time-out could be counted from the later time and, as nothing else moves the clock, the call
  // would not return.
  cloud_.service().wait_for_requests(1);
  // Advancing by the whole limit ends the request without a reply, which gives the user the same
  // text as a refused connection.
  clock_.advance(kCloudRequestTimeout);
  EXPECT_EQ(login_text(call.get()), "ERR: Could not reach KESTRO cloud. Check your internet connection.");
}

}  // namespace
}  // namespace kestro::cloud
