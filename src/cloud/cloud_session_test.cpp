/*
 * Checks how the session code reads a token's expiry, renews it near its end, and turns service
 * failures into messages or account codes. The pure helpers for expiry, error bodies and the base
 * address are tested on their own first. The fixture tests then write tokens to an in-memory
 * store, set the fake service's next reply, call the session functions, and compare the answer,
 * the stored entries, the recorded requests and the log. Store, log and routes carry over between
 * the steps of one test, so the order of steps within it matters. Time in the fixture comes from a
 * manual clock, so expiries and time limits are exact.
 */
#include "cloud/cloud_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json/record.h"
#include "base/log.h"
#include "identity/credential_entries.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/temp_dir.h"

namespace kestro::cloud {
namespace {

using namespace std::chrono_literals;
using testing::access_token_expiring;
using testing::FakeResponse;
using testing::token_with_payload;
using Op = platform::MemoryCredentialStore::Operation;

// The fake lists recorded requests without the "/api" prefix, while its routes are registered with
// it, hence the longer path in renew_with.
constexpr std::string_view kRefreshPath = "/auth/desktop-refresh";

// Folds success and failure into one string, so a single comparison checks both which of the two
// came back and its text. A failure reads "ERR: " plus the message.
std::string text_of(const Result<std::string>& r) { return r ? *r : "ERR: " + r.error().message; }
std::string text_of(const Result<json::Value>& r) { return r ? r->dump() : "ERR: " + r.error().message; }

// With now fixed at 1'000 the expected value is exp minus now: 4'601 gives 3'601 and 400 gives
// -600. An expired token still yields a number, and nullopt is kept for an expiry that can't be
// read.
TEST(TokenSecondsRemaining, ReadsOnlyAStrictPayloadWithAnIntegerExp) {
  const std::int64_t now = 1'000;
  struct Case {
    const char* what;
    std::string token;
    std::optional<std::int64_t> remaining;
  };
  // The cases mark the edge of what is accepted. A missing third part and "=" padding are fine,
  // while a character outside base64url is not. A payload of 18 characters carries 108 bits, which
  // is 13 bytes and 4 spare bits, and those spare bits must be zero. With 17 characters the last
  // one holds 6 bits, too few for a byte. The exp value must be a plain integer that fits in 64
  // bits, so 2e3 is refused although it equals 2000, and 9223372036854775808 is one too large.
  const Case cases[] = {
      {"plain", access_token_expiring(4'601), 3'601},
      {"expired", access_token_expiring(400), -600},
      {"padded payload", token_with_payload(R"({"exp":20000})", true), 19'000},
      {"two parts only", "h.eyJleHAiOjIwMDB9", 1'000},
      {"no dot", "eyJleHAiOjIwMDB9", std::nullopt},
      {"not base64url", "h.eyJleHAiOjIwMDB9*.s", std::nullopt},
      {"standard alphabet", "h.eyJ+ZXhwIjoyMDAwfQ.s", std::nullopt},
      {"unused bits zero", "h.eyJleHAiOjIwMDAwfQ.s", 19'000},
      {"unused bits not zero", "h.eyJleHAiOjIwMDAwfR.s", std::nullopt},
      {"padding stripped", "h.eyJleHAiOjIwMDAwfQ==.s", 19'000},
      {"a lone trailing character", "h.eyJleHAiOjIwMDB9A.s", std::nullopt},
      {"not JSON", token_with_payload("exp=2000"), std::nullopt},
      {"fraction", token_with_payload(R"({"exp":2000.5})"), std::nullopt},
      {"exponent", token_with_payload(R"({"exp":2e3})"), std::nullopt},
      {"past 64 bits", token_with_payload(R"({"exp":9223372036854775808})"), std::nullopt},
      {"text", token_with_payload(R"({"exp":"2000"})"), std::nullopt},
      {"no exp", token_with_payload(R"({"iat":2000})"), std::nullopt},
      {"negative", token_with_payload(R"({"exp":-5})"), -1'005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(token_seconds_remaining(c.token, now), c.remaining);
  }
  // Proves that the helper's flag really adds padding; without it the "padded payload" case would
  // pass without testing any. The payload has 13 bytes, one over a multiple of three, so base64
  // pads it.
  EXPECT_NE(token_with_payload(R"({"exp":20000})", true).find('='), std::string::npos);
}

TEST(AccountErrors, RenewalRefusalsAndMessagesForTheUser) {
  // An integer purgeAfter follows the colon, negative ones too; a missing or fractional one leaves
  // the colon with nothing behind it. A code outside the two account codes, an error that is not
  // an object, and a body that is not JSON become AUTH_EXPIRED.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"error":{"code":"ACCOUNT_PENDING_DELETION","purgeAfter":99}})", "ACCOUNT_PENDING_DELETION:99"},
      {R"({"error":{"code":"ACCOUNT_PENDING_DELETION","purgeAfter":-7}})", "ACCOUNT_PENDING_DELETION:-7"},
      {R"({"error":{"code":"ACCOUNT_PENDING_DELETION"}})", "ACCOUNT_PENDING_DELETION:"},
      {R"({"error":{"code":"ACCOUNT_PENDING_DELETION","purgeAfter":1.5}})", "ACCOUNT_PENDING_DELETION:"},
      {R"({"error":{"code":"ACCOUNT_NOT_FOUND"}})", "ACCOUNT_NOT_FOUND"},
      {R"({"error":{"code":"TOKEN_REVOKED"}})", "AUTH_EXPIRED"},
      {R"({"error":"ACCOUNT_NOT_FOUND"})", "AUTH_EXPIRED"},
      {"not json", "AUTH_EXPIRED"},
      {"", "AUTH_EXPIRED"},
  };
  for (const auto& [body, code] : refusals) EXPECT_EQ(parse_account_error(body), code) << body;

  // The rows fix the order of preference: error.message, then the top-level message, then error
  // when it is itself a string, and otherwise a generic sentence with the status. A body of
  // {"message":"top","error":"flat"} therefore gives "top".
  const std::tuple<int, const char*, const char*> messages[] = {
      {503, "<html>busy</html>", "Server error (503). Please try again."},
      {400, R"({"error":{"message":"nested"},"message":"top"})", "nested"},
      {400, R"({"message":"top","error":"flat"})", "top"},
      {409, R"({"error":"flat"})", "flat"},
      {500, R"({"error":{"code":5}})", "Server error (500). Please try again."},
      {500, "", "Server error (500). Please try again."},
  };
  for (const auto& [status, body, message] : messages) {
    EXPECT_EQ(describe_cloud_error(static_cast<std::uint16_t>(status), body), message) << body;
  }
}

TEST(CloudApiBaseUrl, TheVariableWholeElseTheBuiltInAddress) {
  {
    // ScopedEnv with nullopt removes the variable for this block, so a value set on the
    // developer's machine can't reach the assertions.
    testing::ScopedEnv unset("VITE_API_URL", std::nullopt);
    const std::string built_in = cloud_api_base_url();
    EXPECT_EQ(built_in.rfind("https://", 0), 0u) << built_in;
    EXPECT_EQ(built_in.substr(built_in.size() - 4), "/api") << built_in;
  }
  // The value is taken as it stands: spaces and a final slash are not trimmed, and a variable that
  // is set but empty does not fall back to the built-in address.
  for (const char* value : {" http://x/api/ ", ""}) {
    testing::ScopedEnv set("VITE_API_URL", std::string(value));
    EXPECT_EQ(cloud_api_base_url(), value);
  }
  // The byte 0xff can't occur in UTF-8. The test asks only that such a value is not passed on
  // unchanged.
  testing::ScopedEnv not_utf8("VITE_API_URL", std::string("http://\xff/api"));
  EXPECT_NE(cloud_api_base_url(), "http://\xff/api");
}

// The session against the fake cloud on a manual clock; the credential
// store is in memory.
class CloudSessionTest : public ::testing::Test {
 protected:
  // Builds a new session on every call, over the same store, clock and renewal share. State
  // therefore lasts across calls, and sessions made on different threads can meet in one renewal.
  CloudSession session() { return {store_, clock_, renewals_}; }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }
  // A nullopt leaves that entry as it was and does not delete it; later steps rely on this to
  // replace the access token while keeping the refresh token. A failed ASSERT here leaves this
  // helper only, and the test goes on.
  void store_tokens(const std::optional<std::string>& access, const std::optional<std::string>& refresh) {
    if (access) {
      ASSERT_TRUE(identity::write_session_token(store_, *access, false));
    }
    if (refresh) {
      ASSERT_TRUE(identity::write_session_token(store_, *refresh, true));
    }
  }
  std::string stored(bool is_refresh) { return text_of(identity::read_session_token(store_, is_refresh)); }
  std::size_t renewals_sent() const { return cloud_.requests_to(kRefreshPath).size(); }
  void renew_with(FakeResponse response) { cloud_.service().route("POST", "/api/auth/desktop-refresh", response); }

  // Declared first, so it is built before the other members and destroyed after them, and the
  // capture covers their whole life.
  log::CaptureScope log_;
  ManualClock clock_;
  testing::FakeCloud cloud_;
  platform::MemoryCredentialStore store_;
  RenewalShare renewals_;
};

// Pins the one-hour boundary from both sides: 3'601 seconds left means the stored token is used,
// and exactly 3'600 means it is renewed.
TEST_F(CloudSessionTest, AFreshTokenIsUsedAndOneWithinItsLastHourIsRenewed) {
  const std::string fresh = access_token_expiring(now() + 3'601);
  store_tokens(fresh, "refresh-1");
  EXPECT_EQ(text_of(ensure_fresh_session(session())), fresh);
  // The space before the closing brace lengthens the payload by one byte, which decides whether
  // base64 needs padding. The assertion below stops the test if none came out.
  const std::string padded = token_with_payload(R"({"exp":)" + std::to_string(now() + 7'200) + " }", true);
  ASSERT_NE(padded.find('='), std::string::npos);
  store_tokens(padded, std::nullopt);
  EXPECT_EQ(text_of(ensure_fresh_session(session())), padded);
  EXPECT_EQ(renewals_sent(), 0u);

  const std::string renewed = access_token_expiring(now() + 86'400, "b");
  renew_with(FakeResponse::json(R"({"token":")" + renewed + R"(","refreshToken":"refresh-2"})"));
  // Only the access entry is replaced; "refresh-1" from the first step is still stored and is what
  // the renewal must send.
  store_tokens(access_token_expiring(now() + 3'600), std::nullopt);
  EXPECT_EQ(text_of(ensure_fresh_session(session())), renewed);
  const auto sent = cloud_.requests_to(kRefreshPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Both sides are parsed, so spacing in the sent body doesn't matter.
  EXPECT_EQ(json::parse(sent[0].body).value(), json::parse(R"({"refreshToken":"refresh-1"})").value());
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(stored(false), renewed);
  EXPECT_EQ(stored(true), "refresh-2");
  EXPECT_NE(log_.sink().text().find("[auth] cloud session renewed"), std::string::npos);
  // The shared prefix covers both "refresh-1" and "refresh-2", so neither the old nor the new
  // refresh token may show up in the log.
  EXPECT_EQ(log_.sink().text().find("refresh-"), std::string::npos) << log_.sink().text();

  // A reply without a refresh token changes the access entry only.
  renew_with(FakeResponse::json(R"({"token":"opaque"})"));
  // One second past expiry forces another renewal. The new token "opaque" has no readable expiry
  // and is still handed back.
  store_tokens(access_token_expiring(now() - 1), std::nullopt);
  EXPECT_EQ(text_of(ensure_fresh_session(session())), "opaque");
  EXPECT_EQ(stored(true), "refresh-2");
}

// An expiry that can't be read counts as due for renewal, even when its number lies a day ahead.
TEST_F(CloudSessionTest, AnUnreadableExpiryIsRenewedEveryTimeAndUsedWhenNoRefreshTokenIsStored) {
  const std::string fractional = token_with_payload(R"({"exp":)" + std::to_string(now() + 86'400) + ".5}");
  // The reply carries the same fractional token, so the second call meets the same unreadable
  // expiry and must renew again, which makes two requests.
  renew_with(FakeResponse::json(R"({"token":")" + fractional + R"("})"));
  store_tokens(fractional, "refresh-1");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(text_of(ensure_fresh_session(session())), fractional);
  EXPECT_EQ(renewals_sent(), 2u);

  // Without a refresh token there is nothing to renew with, so the stored token is returned as it
  // is and the count stays at two.
  identity::delete_refresh_token(store_);
  for (const std::string& token : {std::string("no-dot"), fractional}) {
    store_tokens(token, std::nullopt);
    EXPECT_EQ(text_of(ensure_fresh_session(session())), token);
  }
  EXPECT_EQ(renewals_sent(), 2u);
}

// A renewal that can't be completed for reasons other than a refusal falls back to the stored
// access token, even an expired one. With no access token to fall back on, the answer is
// AUTH_REQUIRED.
TEST_F(CloudSessionTest, WithoutTokensOrAServiceTheCallerKeepsWhatItHas) {
  EXPECT_EQ(text_of(ensure_fresh_session(session())), "ERR: AUTH_REQUIRED");
  EXPECT_EQ(renewals_sent(), 0u);

  const std::string expired = access_token_expiring(now() - 60);
  for (const std::string& base : {testing::refused_url("/api"), std::string("not a url")}) {
    SCOPED_TRACE(base);
    testing::ScopedEnv away("VITE_API_URL", base);
    // The second round would otherwise find the expired access token left by the first, and the
    // AUTH_REQUIRED check would fail.
    identity::delete_session_tokens(store_);
    store_tokens(std::nullopt, "refresh-1");
    EXPECT_EQ(text_of(ensure_fresh_session(session())), "ERR: AUTH_REQUIRED");
    // The refresh token stays stored, so this call does try to renew before it falls back.
    store_tokens(expired, std::nullopt);
    EXPECT_EQ(text_of(ensure_fresh_session(session())), expired);
  }
  EXPECT_NE(log_.sink().text().find("[auth] session renewal unreachable ("), std::string::npos);
  EXPECT_NE(log_.sink().text().find(") - using the current token"), std::string::npos);

  // The override ended with the loop, so requests reach the fake again. An HTTP 500 gives the same
  // fallback as an unreachable service but a different log line.
  renew_with(FakeResponse::text("down", 500));
  EXPECT_EQ(text_of(ensure_fresh_session(session())), expired);
  EXPECT_NE(log_.sink().text().find("[auth] session renewal failed: HTTP 500 Internal Server Error"),
            std::string::npos);
  identity::delete_session_tokens(store_);
  store_tokens(std::nullopt, "refresh-1");
  EXPECT_EQ(text_of(ensure_fresh_session(session())), "ERR: AUTH_REQUIRED");
  EXPECT_EQ(log_.sink().text().find(expired), std::string::npos);
}

// Unlike an unreachable service or a 500, a 401 is an answer about the account: the call fails
// with its code and the expired token is not used as a fallback. Both entries stay stored, so each
// round starts from the same state.
TEST_F(CloudSessionTest, ARefusedRenewalGivesTheAccountCodeAndKeepsTheTokens) {
  const std::string expired = access_token_expiring(now() - 60);
  store_tokens(expired, "refresh-1");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":{"code":"ACCOUNT_PENDING_DELETION","purgeAfter":99}})", "ACCOUNT_PENDING_DELETION:99"},
      {R"({"error":{"code":"ACCOUNT_PENDING_DELETION"}})", "ACCOUNT_PENDING_DELETION:"},
      {R"({"error":{"code":"ACCOUNT_NOT_FOUND"}})", "ACCOUNT_NOT_FOUND"},
      {"unauthorised", "AUTH_EXPIRED"},
  };
  for (const auto& [body, code] : cases) {
    renew_with(FakeResponse::text(body, 401));
    EXPECT_EQ(text_of(ensure_fresh_session(session())), std::string("ERR: ") + code);
    // The log keeps the lines of earlier rounds. The closing parenthesis is what tells
    // "ACCOUNT_PENDING_DELETION:" apart from the line with ":99" before it.
    EXPECT_NE(log_.sink().text().find(std::string("[auth] refresh token refused (") + code + ")"), std::string::npos);
    EXPECT_EQ(stored(false), expired);
    EXPECT_EQ(stored(true), "refresh-1");
  }
}

TEST_F(CloudSessionTest, ARenewalReplyThatCannotBeUsedOrStored) {
  store_tokens(access_token_expiring(now() - 60), "refresh-1");
  renew_with(FakeResponse::text("{", 200));
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_EQ(text_of(ensure_fresh_session(session())).rfind("ERR: AUTH_RENEW_PARSE: ", 0), 0u);
  renew_with(FakeResponse::json(R"({"token":7})"));
  EXPECT_EQ(text_of(ensure_fresh_session(session())), "ERR: AUTH_RENEW_PARSE: no token");

  renew_with(FakeResponse::json(R"({"token":"new-access","refreshToken":"refresh-2"})"));
  // The access token is written before the refresh token, so a failure on the second write reports
  // an error with the first already stored.
  store_.fail_entry(Op::kWrite, "refresh-token", platform::platform_failure("locked"));
  EXPECT_EQ(text_of(ensure_fresh_session(session())), "ERR: Platform secure storage failure: locked");
  EXPECT_EQ(stored(false), "new-access");  // the new access token stays
  store_.clear_failures();
  // "refresh-1" is still stored because its replacement failed, so the expired access token leads
  // to a new renewal. This time the write of the access entry fails.
  store_tokens(access_token_expiring(now() - 60), std::nullopt);
  store_.fail_entry(Op::kWrite, "access-token", platform::platform_failure("locked"));
  EXPECT_EQ(text_of(ensure_fresh_session(session())), "ERR: Platform secure storage failure: locked");
}

// Ten callers each find 60 seconds left and must cause one request between them, with the same
// answer for all.
TEST_F(CloudSessionTest, CallersThatFindTheTokenNearItsEndAtOnceShareOneRenewal) {
  store_tokens(access_token_expiring(now() + 60), "refresh-1");
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = FakeResponse::json(R"({"token":"shared","refreshToken":"refresh-2"})");
  held.hold = gate;
  renew_with(held);

  constexpr int kCallers = 10;
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy starts a thread per caller. A deferred call would not run until get(), and
    // the wait for the first request would not end.
    calls.push_back(std::async(std::launch::async, [this] { return ensure_fresh_session(session()); }));
  }
  cloud_.service().wait_for_requests(1);
  // One caller's request is held at the gate and the other nine must be waiting on it before the
  // release. "shared" has no readable expiry, so a caller arriving later would start a second
  // renewal and break the count of one.
  ASSERT_TRUE(testing::eventually([&] { return renewals_.waiting() == kCallers - 1; }));
  gate->release();
  for (auto& call : calls) EXPECT_EQ(text_of(call.get()), "shared");
  EXPECT_EQ(renewals_sent(), 1u);
  EXPECT_EQ(stored(true), "refresh-2");
}

TEST_F(CloudSessionTest, TheAuthorisedReadAndItsFailures) {
  // A day of validity keeps renewal out of this test, so the failures below come from the read
  // itself.
  const std::string token = access_token_expiring(now() + 86'400);
  store_tokens(token, std::nullopt);
  cloud_.service().route("GET", "/api/knowledge/patches", FakeResponse::json(R"([{"id":1}])"));
  EXPECT_EQ(text_of(cloud_api_request(session(), "/knowledge/patches")), R"([{"id":1}])");
  EXPECT_EQ(cloud_.requests_to("/knowledge/patches").at(0).header("authorization"), "Bearer " + token);

  // A 401 gives AUTH_EXPIRED whatever message its body holds. Other error statuses go by the body,
  // and a 200 that is not JSON is a failure as well.
  const std::pair<FakeResponse, const char*> cases[] = {
      {FakeResponse::json(R"({"message":"ignored"})", 401), "ERR: AUTH_EXPIRED"},
      {FakeResponse::text("Service Unavailable", 503), "ERR: Server error (503). Please try again."},
      {FakeResponse::json(R"({"error":{"message":"nested"},"message":"top"})", 400), "ERR: nested"},
      {FakeResponse::text("<html>", 200), "ERR: Unexpected response from server."},
  };
  for (const auto& [response, answer] : cases) {
    cloud_.service().route("GET", "/api/wallet", response);
    EXPECT_EQ(text_of(cloud_api_request(session(), "/wallet")), answer);
  }
  {
    testing::ScopedEnv away("VITE_API_URL", testing::refused_url("/api"));
    EXPECT_EQ(text_of(cloud_api_request(session(), "/wallet")),
              "ERR: Could not reach KESTRO cloud. Check your internet connection.");
  }
  identity::delete_session_tokens(store_);
  EXPECT_EQ(text_of(cloud_api_request(session(), "/wallet")), "ERR: AUTH_REQUIRED");
}

TEST_F(CloudSessionTest, AServiceThatNeverAnswersEndsTheReadAfterFifteenSeconds) {
  store_tokens(access_token_expiring(now() + 86'400), std::nullopt);
  // The gate is never released, so the request reaches the service and only the time limit can end
  // it.
  FakeResponse silent = FakeResponse::json("{}");
  silent.hold = std::make_shared<testing::Gate>();
  cloud_.service().route("GET", "/api/wallet", silent);
  auto call = std::async(std::launch::async, [this] { return cloud_api_request(session(), "/wallet"); });
  // The clock may move only once the request is under way; time advanced before that might not
  // count towards its limit.
  cloud_.service().wait_for_requests(1);
  clock_.advance(14s);
  // A wait of zero seconds merely asks whether the call has finished. After 14 seconds it must not
  // have, and one more second ends it with the same message as a refused connection.
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(text_of(call.get()), "ERR: Could not reach KESTRO cloud. Check your internet connection.");
}

}  // namespace
}  // namespace kestro::cloud
