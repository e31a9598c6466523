// The account side of the cloud session: the authorised request the account
// commands share, the account status with its cached profile, the handling
// of an account the service reports deleted or pending deletion, the fixed
// set of account requests the front end may make, and sign-out. The cached
// profile and the deletion marker are the credential-store entries
// "account-profile" and "account-deleted"; no token or profile text reaches
// a log line.
//
// Everything here blocks on the credential store and the network: the
// blocking pool or an OS thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.h"
#include "base/result.h"
#include "cloud/cloud_session.h"

namespace kestro::cloud {

inline constexpr std::string_view kOffline = "OFFLINE";
inline constexpr std::string_view kAccountLogTarget = "kestro_desktop::cloud";

struct AccountHttpReply {
  std::uint16_t status = 0;
  json::Value body;  // null when the body is not JSON
};

// POST (for a method of "post" in any case; `body`, else {}) or GET
// base + `path` with the session's bearer token. Every status is a reply;
// no reply at all is "OFFLINE", a session error its own text.
Result<AccountHttpReply> account_api_request(const CloudSession& session, std::string_view method,
                                             std::string_view path, const std::optional<json::Value>& body);

// What one "/auth/me" request amounts to.
struct AccountProfile {
  json::Value profile;
};
struct SessionExpired {};
struct AccountNotFound {};
struct PendingDeletion {
  std::int64_t purge_after = 0;
};
struct AccountUnavailable {};
using AccountReply = std::variant<AccountProfile, SessionExpired, AccountNotFound, PendingDeletion, AccountUnavailable>;

AccountReply classify_account_reply(const Result<AccountHttpReply>& reply);

// The entries, read as JSON (nullopt on any failure); writes and deletes
// ignore failures.
std::optional<json::Value> read_cached_profile(platform::CredentialStore& store);
void write_cached_profile(platform::CredentialStore& store, const json::Value& profile);
void delete_cached_profile(platform::CredentialStore& store);
std::optional<json::Value> read_deletion_marker(platform::CredentialStore& store);
void delete_deletion_marker(platform::CredentialStore& store);

// Drops the session and the cached profile and stores the marker
// {"email", "at": now in ms, "pendingUntil": `purge_after` when `pending`,
// else null}. Local data stays.
void handle_account_deleted(const CloudSession& session, bool pending, std::int64_t purge_after);

// {"signedIn", "sessionExpired", "account", "accountFresh", "accountDeleted"};
// asks the service only when an access token is stored.
json::Value account_status(const CloudSession& session);

// One request of the allowlist, answered as {"status", "body"}; anything
// else is "CLOUD_PATH_NOT_ALLOWED: METHOD PATH" before a token is read.
Result<json::Value> cloud_request(const CloudSession& session, std::string_view method, std::string_view path,
                                  const std::optional<json::Value>& body);

// Removes the tokens, the cached profile and the deletion marker.
void account_sign_out(platform::CredentialStore& store);

// The wallet: {"balance", "last_updated"} and the transaction history.
Result<json::Value> vault_get_balance(const CloudSession& session);
Result<json::Value> vault_get_history(const CloudSession& session);

}  // namespace kestro::cloud
