/*
 * Checks the account commands through the command harness against a fake cloud, and the sorting of
 * replies by calling classify_account_reply directly. The fixture registers the commands, hands
 * them a counting credential store and writes an access token, so each command test starts signed
 * in. A test sets a route, runs a command by name with JSON arguments, and compares both the
 * answer text and the requests the fake cloud recorded.
 */
#include "cloud/account.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "cloud/cloud_commands.h"
#include "identity/credential_entries.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_cloud.h"

namespace kestro::cloud {
namespace {

using testing::FakeResponse;

// A store that counts reads of the access token, to show that a refused
// request never reads it.
class CountingStore final : public platform::CredentialStore {
 public:
  std::string_view name() const override { return "counting"; }
  // Counts a read of whatever address, so an unchanged count proves that no entry at all was
  // looked at.
  platform::CredentialResult<platform::StoredCredential> read(const platform::CredentialAddress& address) override {
    ++reads;
    return inner_.read(address);
  }
  platform::CredentialStatus write(const platform::CredentialAddress& address,
                                   const platform::StoredCredential& entry) override {
    return inner_.write(address, entry);
  }
  platform::CredentialStatus remove(const platform::CredentialAddress& address) override {
    return inner_.remove(address);
  }
  int reads = 0;

 private:
  platform::MemoryCredentialStore inner_;
};

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_cloud_account_commands(harness_.commands(), ""));
    // The commands declare the credential store as state they need, so it has to be managed before
    // the first call.
    harness_.app().state().manage<platform::CredentialStore>(store_);
    // The expiry lies far ahead, so the token is used as it stands and no renewal request mixes
    // with the ones being counted.
    ASSERT_TRUE(identity::write_session_token(*store_, testing::access_token_expiring(4102444800), false));
  }
  std::string answer(const std::string& name, const std::string& args) const { return harness_.answer(name, args); }

  testing::FakeCloud cloud_;
  testing::CommandHarness harness_;
  // Shared with the harness's state, while the fixture keeps the concrete type to get at `reads`.
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
};

TEST_F(AccountCommandsTest, CloudRequestSendsOnlyTheAllowlistAndAnswersEveryStatus) {
  // Routes are named with the /api prefix, whereas requests_to below takes the path without it.
  cloud_.service().route("POST", "/api/billing/portal-link", FakeResponse::json(R"({"url":"https://billing.test/p"})"));
  // Covers two things at once: "Post" matches although the row says POST, and the missing body
  // goes out as {}, which is checked on sent[0] below.
  EXPECT_EQ(answer("cloud_request", R"({"method":"Post","path":"/billing/portal-link"})"),
            R"({"status":200,"body":{"url":"https://billing.test/p"}})");
  // Setting the route again replaces its answer. The text "down" is not JSON, so the body is null,
  // and the 500 is still an answer and not an error.
  cloud_.service().route("POST", "/api/billing/portal-link", FakeResponse::text("down", 500));
  EXPECT_EQ(answer("cloud_request", R"({"method":"POST","path":"/billing/portal-link","body":null})"),
            R"({"status":500,"body":null})");
  cloud_.service().route("GET", "/api/team/members", FakeResponse::json("[]"));
  EXPECT_EQ(answer("cloud_request", R"({"method":"get","path":"/team/members","body":{"ignored":1}})"),
            R"({"status":200,"body":[]})");

  const auto sent = cloud_.requests_to("/billing/portal-link");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "{}");
  // rfind from position 0 can only match at the start, so this is a prefix test. A missing header
  // becomes "" and fails it.
  EXPECT_EQ(sent[0].header("authorization").value_or("").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(cloud_.requests_to("/team/members").at(0).method, "GET");

  // Taken after the accepted requests, as the baseline that the refused ones must leave untouched.
  const int requests = static_cast<int>(cloud_.service().requests().size());
  const int reads = store_->reads;
  // One refusal for each way to miss a row: the wrong method for a listed path, a trailing slash,
  // a query string, and a path that is not listed.
  for (const char* refused :
       {R"({"method":"GET","path":"/billing/portal-link"})", R"({"method":"POST","path":"/billing/portal-link/"})",
        R"({"method":"POST","path":"/billing/portal-link?x=1"})", R"({"method":"GET","path":"/auth/me"})"}) {
    const json::Value args = json::parse(refused).value();
    EXPECT_EQ(answer("cloud_request", refused),
              "ERR: CLOUD_PATH_NOT_ALLOWED: " + *args["method"].if_string() + " " + *args["path"].if_string());
  }
  EXPECT_EQ(static_cast<int>(cloud_.service().requests().size()), requests);
  EXPECT_EQ(store_->reads, reads);
}

TEST_F(AccountCommandsTest, WalletBalanceTakesOnlyWellTypedValues) {
  // Each row is a reply and its answer. A number in quotes, a negative time and a fractional time
  // each fall back to 0 on their own, without spoiling the other field. The array has neither
  // member, so both are 0.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"balance":12,"last_updated":1700000000})", R"({"balance":12.0,"last_updated":1700000000})"},
      {R"({"balance":"12","last_updated":-5})", R"({"balance":0.0,"last_updated":0})"},
      {R"({"balance":2.5,"last_updated":1.5})", R"({"balance":2.5,"last_updated":0})"},
      {R"([1])", R"({"balance":0.0,"last_updated":0})"},
  };
  for (const auto& [reply, expected] : cases) {
    cloud_.service().route("GET", "/api/vault/balance", FakeResponse::json(reply));
    EXPECT_EQ(answer("vault_get_balance", "{}"), expected) << reply;
  }
}

TEST_F(AccountCommandsTest, WalletHistoryIgnoresThePageAndRefusesAnObject) {
  // The three elements are an incomplete transaction, a full one with an unknown field, and a bare
  // number.
  cloud_.service().route(
      "GET", "/api/vault/transactions",
      FakeResponse::json(R"([{"id":"t1","amount":-3.5},{"id":"t2","type":"topup","amount":4,"tx_hash":"0xab",)"
                         R"("status":"done","date":1700000000,"extra":1},7])"));
  // Every element keeps its place: absent fields take their defaults, "extra" is dropped, and the
  // 7 becomes a row of defaults instead of being skipped.
  const std::string expected =
      R"([{"id":"t1","type":"","amount":-3.5,"tx_hash":null,"status":"","date":0},)"
      R"({"id":"t2","type":"topup","amount":4.0,"tx_hash":"0xab","status":"done","date":1700000000},)"
      R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0}])";
  EXPECT_EQ(answer("vault_get_history", "{}"), expected);
  EXPECT_EQ(answer("vault_get_history", R"({"page":2})"), expected);
  EXPECT_EQ(answer("vault_get_history", R"({"page":null})"), expected);
  const auto sent = cloud_.requests_to("/vault/transactions");
  ASSERT_EQ(sent.size(), 3u);
  // The targets are equal to the last character, so the page number given above was not passed on
  // as a query.
  for (const auto& request : sent) EXPECT_EQ(request.target, "/api/vault/transactions");

  // A page of the wrong type is refused before the handler runs, so the count below stays at
  // three.
  EXPECT_EQ(answer("vault_get_history", R"({"page":"2"})").rfind("ERR: ", 0), 0u);
  EXPECT_EQ(cloud_.requests_to("/vault/transactions").size(), 3u);

  // A list wrapped in an object is not unwrapped, even an empty one.
  cloud_.service().route("GET", "/api/vault/transactions", FakeResponse::json(R"({"items":[]})"));
  EXPECT_EQ(answer("vault_get_history", "{}"), "ERR: PARSE_ERROR: Expected array response.");
}

TEST(ClassifyAccountReply, ErrorsAndStatuses) {
  // Stands for a session failure, which reaches the classifier as text with no HTTP status.
  const auto error = [](std::string text) -> Result<AccountHttpReply> { return fail(std::move(text)); };
  const auto reply = [](int status, const char* body) -> Result<AccountHttpReply> {
    // Text that does not parse becomes null, just as account_api_request does it, so "nope" below
    // tests a 401 without a readable body.
    return AccountHttpReply{static_cast<std::uint16_t>(status), json::parse(body).value_or(json::Value())};
  };
  // -1 marks an outcome other than PendingDeletion. It cannot be mistaken for a result, as none of
  // the expected times is -1.
  const auto purge = [](const AccountReply& r) {
    return std::holds_alternative<PendingDeletion>(r) ? std::get<PendingDeletion>(r).purge_after : -1;
  };
  EXPECT_TRUE(std::holds_alternative<AccountNotFound>(classify_account_reply(error("ACCOUNT_NOT_FOUND"))));
  EXPECT_EQ(purge(classify_account_reply(error("ACCOUNT_PENDING_DELETION:+42"))), 42);
  EXPECT_EQ(purge(classify_account_reply(error("ACCOUNT_PENDING_DELETION:-7"))), -7);
  EXPECT_EQ(purge(classify_account_reply(error("ACCOUNT_PENDING_DELETION:soon"))), 0);
  EXPECT_EQ(purge(classify_account_reply(error("ACCOUNT_PENDING_DELETION:"))), 0);
  EXPECT_EQ(purge(classify_account_reply(error("ACCOUNT_PENDING_DELETION:+-7"))), 0);
  EXPECT_TRUE(std::holds_alternative<SessionExpired>(classify_account_reply(error("AUTH_EXPIRED"))));
  EXPECT_TRUE(std::holds_alternative<AccountUnavailable>(classify_account_reply(error("OFFLINE"))));
  // Without the colon the text is not the pending form, so it ends as unavailable and the session
  // is kept.
  EXPECT_TRUE(std::holds_alternative<AccountUnavailable>(classify_account_reply(error("ACCOUNT_PENDING_DELETION"))));

  EXPECT_TRUE(std::holds_alternative<SessionExpired>(classify_account_reply(reply(401, "nope"))));
  EXPECT_TRUE(std::holds_alternative<SessionExpired>(classify_account_reply(reply(401, R"({"error":{"code":5}})"))));
  EXPECT_TRUE(std::holds_alternative<SessionExpired>(classify_account_reply(reply(401, R"({"error":{"code":"X"}})"))));
  EXPECT_TRUE(std::holds_alternative<AccountNotFound>(
      classify_account_reply(reply(401, R"({"error":{"code":"ACCOUNT_NOT_FOUND"}})"))));
  EXPECT_EQ(
      purge(classify_account_reply(reply(401, R"({"error":{"code":"ACCOUNT_PENDING_DELETION","purgeAfter":9}})"))), 9);
  // 1.5 is no whole number, so the time falls back to 0 while the outcome is still a pending
  // deletion.
  EXPECT_EQ(
      purge(classify_account_reply(reply(401, R"({"error":{"code":"ACCOUNT_PENDING_DELETION","purgeAfter":1.5}})"))),
      0);
  // The status alone decides here: 200 is a profile even when its body is null, and 201 is not.
  EXPECT_TRUE(std::holds_alternative<AccountProfile>(classify_account_reply(reply(200, "null"))));
  EXPECT_TRUE(std::holds_alternative<AccountUnavailable>(classify_account_reply(reply(201, "{}"))));
  EXPECT_TRUE(std::holds_alternative<AccountUnavailable>(classify_account_reply(reply(500, "{}"))));
}

}  // namespace
}  // namespace kestro::cloud
