/*
 * Combines one authorised HTTP helper with two credential-store entries to answer what the front
 * end asks about the account and the wallet. account_status sends a profile request through
 * account_api_request, has classify_account_reply sort the result into one of five outcomes, and
 * then refreshes the cached profile, falls back on it, or trades the session for a deletion
 * marker. cloud_request uses the same helper behind an allowlist, while the wallet calls go
 * through cloud_api_request and only reshape its JSON. State between calls lives in the credential
 * store, so the order of reads, deletes and writes there decides what the next call reports.
 */
#include "cloud/account.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "base/json/record.h"
#include "base/log.h"
#include "cloud/vault_transaction.h"
#include "identity/credential_entries.h"
#include "net/http_client.h"
#include "platform/credential_store.h"

namespace kestro::cloud {
namespace {

namespace entry = platform::credential_entry;

constexpr std::string_view kProfilePath = "/auth/me";
constexpr std::string_view kBalancePath = "/vault/balance";
constexpr std::string_view kTransactionsPath = "/vault/transactions";
constexpr std::string_view kExpectedArray = "PARSE_ERROR: Expected array response.";

struct AllowedRequest {
  std::string_view method;
  std::string_view path;
};
// Method and path have to match in the same row: GET on /billing/portal-link is refused although
// the path is listed. The profile path is left out, so the front end reaches the profile through
// account_status, which also keeps the cache and the marker in step.
constexpr std::array<AllowedRequest, 3> kAllowedRequests = {{
    {"POST", "/billing/portal-link"},
    {"GET", "/billing/referral"},
    {"GET", "/team/members"},
}};

// A missing entry and one whose text does not parse give the same nullopt, so callers treat a
// damaged entry as if it had never been written.
std::optional<json::Value> read_json_entry(platform::CredentialStore& store, std::string_view user) {
  auto text = platform::keychain_get(store, user);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// "+5", "-5" and "5" read; anything else is 0.
std::int64_t purge_time_of(std::string_view rest) {
  // from_chars takes a minus but no plus, so the plus is stripped by hand below. Without this
  // check "+-7" would lose its plus and read as -7.
  if (rest.starts_with("+-")) return 0;
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars succeeds on "42x" after reading 42, so the end has to be compared as well. A number
  // too large for 64 bits sets ec and also gives 0.
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return 0;
  return value;
}

// The pointer leads into `value`, which must outlive it. It is null when there is no value or when
// "email" is not a string.
const std::string* email_of(const std::optional<json::Value>& value) {
  return value ? (*value)["email"].if_string() : nullptr;
}

}  // namespace

Result<AccountHttpReply> account_api_request(const CloudSession& session, std::string_view method,
                                             std::string_view path, const std::optional<json::Value>& body) {
  // A session failure returns here with its text unchanged, and classify_account_reply compares
  // that exact text.
  KESTRO_TRY(const std::string token, ensure_fresh_session(session));
  const std::string url = cloud_api_base_url() + std::string(path);
  // Any method other than post goes out as a GET, and a body given with it is dropped. The rows of
  // kAllowedRequests hold only these two methods.
  net::HttpRequest request =
      ascii::equals_ignoring_case(method, "post")
          ? net::post_json(url, body ? body->dump() : json::Value(json::Object()).dump(), kCloudRequestTimeout)
          : net::get(url, kCloudRequestTimeout);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  net::HttpClient client(net::HttpClientOptions{.scheduler = &session.scheduler});
  auto reply = client.fetch(std::move(request));
  if (!reply) return fail(std::string(kOffline));
  auto parsed = json::parse(reply->body);
  // An unreadable body becomes null instead of a failure, so the status still reaches the caller:
  // a 500 with the body "down" is {500, null}.
  return AccountHttpReply{static_cast<std::uint16_t>(reply->status), parsed ? std::move(*parsed) : json::Value()};
}

// News of a deleted account can come two ways: as the error text of a session that could not be
// made fresh, before the request was sent, or as a 401 with a code in its body. Both have to end
// in the same outcomes, so a new code belongs in both branches.
AccountReply classify_account_reply(const Result<AccountHttpReply>& reply) {
  if (!reply) {
    const std::string_view text = reply.error().message;
    if (text == kAccountNotFound) return AccountNotFound{};
    // The colon is required: "ACCOUNT_PENDING_DELETION:42" gives 42, an unreadable rest gives 0,
    // and the bare word falls through to AccountUnavailable.
    if (text.starts_with(std::string(kAccountPendingDeletion) + ":")) {
      return PendingDeletion{purge_time_of(text.substr(kAccountPendingDeletion.size() + 1))};
    }
    if (text == kAuthExpired) return SessionExpired{};
    return AccountUnavailable{};
  }
  if (reply->status == 401) {
    const json::Value& error = reply->body["error"];
    const std::string* code = error["code"].if_string();
    // `code` is null when the body is not JSON or the code is not a string, as in {"code":5}. Such
    // a 401 counts as an expired session, which keeps the stored tokens; only the two exact codes
    // lead to their removal.
    if (code != nullptr && *code == kAccountNotFound) return AccountNotFound{};
    if (code != nullptr && *code == kAccountPendingDeletion) {
      return PendingDeletion{error["purgeAfter"].as_i64().value_or(0)};
    }
    return SessionExpired{};
  }
  if (reply->status == 200) return AccountProfile{reply->body};
  return AccountUnavailable{};
}

std::optional<json::Value> read_cached_profile(platform::CredentialStore& store) {
  return read_json_entry(store, entry::kAccountProfile);
}
void write_cached_profile(platform::CredentialStore& store, const json::Value& profile) {
  (void)platform::keychain_set(store, entry::kAccountProfile, profile.dump());
}
void delete_cached_profile(platform::CredentialStore& store) {
  platform::keychain_delete(store, entry::kAccountProfile);
}
std::optional<json::Value> read_deletion_marker(platform::CredentialStore& store) {
  return read_json_entry(store, entry::kAccountDeleted);
}
void delete_deletion_marker(platform::CredentialStore& store) {
  platform::keychain_delete(store, entry::kAccountDeleted);
}

void handle_account_deleted(const CloudSession& session, bool pending, std::int64_t purge_after) {
  // Both entries are read before anything is removed, because the address for the new marker comes
  // from them and the steps below delete one and overwrite the other.
  const auto profile = read_cached_profile(session.store);
  const auto marker = read_deletion_marker(session.store);
  json::Value email;
  if (const std::string* address = email_of(profile)) {
    email = *address;
  } else if (const std::string* earlier = email_of(marker)) {
    email = *earlier;
  }
  identity::delete_session_tokens(session.store);
  delete_cached_profile(session.store);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(session.scheduler.clock().now().time_since_epoch()).count();
  json::Object record;
  record.append("email", std::move(email));
  record.append("at", json::Value(static_cast<std::int64_t>(now)));
  // A pending deletion without a readable time is stored as 0, which stays distinct from the null
  // of an account already gone.
  record.append("pendingUntil", pending ? json::Value(purge_after) : json::Value());
  (void)platform::keychain_set(session.store, entry::kAccountDeleted, json::Value(std::move(record)).dump());
  log::warn(kAccountLogTarget,
            "[account] the cloud account service reports this account deleted or pending deletion; the session "
            "was dropped and local data is kept (pending={})",
            pending);
}

json::Value account_status(const CloudSession& session) {
  // Only the access token is asked for, so a refresh token on its own counts as signed out and no
  // request is made.
  bool signed_in = identity::read_session_token(session.store, false).has_value();
  bool session_expired = false;
  bool account_fresh = false;
  json::Value account;
  if (signed_in) {
    const AccountReply reply = classify_account_reply(account_api_request(session, "GET", kProfilePath, std::nullopt));
    if (const auto* profile = std::get_if<AccountProfile>(&reply)) {
      write_cached_profile(session.store, profile->profile);
      // A profile from the service shows that the account exists, so a marker left from an earlier
      // deletion no longer holds.
      delete_deletion_marker(session.store);
      account = profile->profile;
      account_fresh = true;
    } else if (std::holds_alternative<SessionExpired>(reply)) {
      // The tokens stay and signedIn remains true, so the front end can show the cached account
      // and ask for a new sign-in.
      session_expired = true;
    } else if (std::holds_alternative<AccountNotFound>(reply)) {
      handle_account_deleted(session, false, 0);
      signed_in = false;
    } else if (const auto* pending = std::get_if<PendingDeletion>(&reply)) {
      handle_account_deleted(session, true, pending->purge_after);
      signed_in = false;
    }
    // Reached with an expired session or an unavailable service. After a deletion signed_in is
    // false and the account stays null.
    if (signed_in && !account_fresh) account = read_cached_profile(session.store).value_or(json::Value());
  }
  json::Object status;
  status.append("signedIn", signed_in);
  status.append("sessionExpired", session_expired);
  status.append("account", std::move(account));
  status.append("accountFresh", account_fresh);
  // The marker is read back after the handling above, so a deletion found in this very call is
  // already reported. While signed in it is null, even if an old marker is still stored.
  status.append("accountDeleted",
                signed_in ? json::Value() : read_deletion_marker(session.store).value_or(json::Value()));
  return json::Value(std::move(status));
}

Result<json::Value> cloud_request(const CloudSession& session, std::string_view method, std::string_view path,
                                  const std::optional<json::Value>& body) {
  const bool allowed = std::any_of(kAllowedRequests.begin(), kAllowedRequests.end(), [&](const AllowedRequest& row) {
    return ascii::equals_ignoring_case(method, row.method) && path == row.path;
  });
  if (!allowed) return fail("CLOUD_PATH_NOT_ALLOWED: " + std::string(method) + " " + std::string(path));
  KESTRO_TRY(AccountHttpReply reply, account_api_request(session, method, path, body));
  json::Object answer;
  answer.append("status", json::Value(reply.status));
  answer.append("body", std::move(reply.body));
  return json::Value(std::move(answer));
}

// Unlike handle_account_deleted this removes the marker too, so the next account_status reports no
// deleted account.
void account_sign_out(platform::CredentialStore& store) {
  identity::delete_session_tokens(store);
  delete_cached_profile(store);
  delete_deletion_marker(store);
  log::info(kAccountLogTarget, "[account] signed out");
}

Result<json::Value> vault_get_balance(const CloudSession& session) {
  KESTRO_TRY(const json::Value reply, cloud_api_request(session, kBalancePath));
  const json::Number* balance = reply["balance"].if_number();
  json::Object answer;
  // A balance that is not a number, such as "12" in quotes, counts as 0.0. Whole numbers become
  // doubles, so 12 is answered as 12.0.
  answer.append("balance", json::Value(balance != nullptr ? balance->as_f64() : 0.0));
  answer.append("last_updated", json::Value(reply["last_updated"].as_u64().value_or(0)));
  return json::Value(std::move(answer));
}

Result<json::Value> vault_get_history(const CloudSession& session) {
  KESTRO_TRY(const json::Value reply, cloud_api_request(session, kTransactionsPath));
  const json::Array* elements = reply.if_array();
  // An object is an error and not an empty history, so a changed reply format cannot pass for a
  // wallet without transactions.
  if (elements == nullptr) return fail(std::string(kExpectedArray));
  json::Array answer;
  for (const VaultTransaction& transaction : collect_vault_transactions(*elements)) {
    answer.push_back(json::to_value(transaction));
  }
  return json::Value(std::move(answer));
}

}  // namespace kestro::cloud
