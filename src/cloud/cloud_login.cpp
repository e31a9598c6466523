/*
 * Signs a user in with e-mail address and password, and files the tokens that come back. The reply
 * is checked in stages: transport, status, JSON, access token. Nothing is written to the
 * credential store until all of them pass. The access token is then stored before the refresh
 * token, and the order matters because only a failed access write fails the sign-in.
 */
#include "cloud/cloud_login.h"

#include <utility>

#include "base/json/record.h"
#include "cloud/cloud_session.h"
#include "identity/credential_entries.h"
#include "net/http_client.h"

namespace kestro::cloud {
namespace {

constexpr std::string_view kLoginPath = "/auth/login";

// The first of `keys` whose member holds a string.
std::optional<std::string> first_string(const json::Value& reply, std::initializer_list<std::string_view> keys) {
  // Key order is precedence, and a member of another type is passed over:
  // {"accessToken":1,"access_token":"a4"} gives "a4". An empty string still counts as found.
  for (std::string_view key : keys) {
    if (const auto* text = reply[key].if_string()) return *text;
  }
  return std::nullopt;
}

std::string login_body(std::string_view email, std::string_view password) {
  json::Object body;
  body.insert_or_assign("email", json::Value(email));
  body.insert_or_assign("password", json::Value(password));
  return json::Value(std::move(body)).dump();
}

}  // namespace

Status store_sign_in_refresh_token(platform::CredentialStore& store, const std::optional<std::string>& token) {
  if (!token || token->empty()) {
    identity::delete_refresh_token(store);
    return ok();
  }
  Status stored = identity::write_session_token(store, *token, true);
  if (!stored) identity::delete_refresh_token(store);
  return stored;
}

Result<std::string> cloud_login(platform::CredentialStore& store, Scheduler& scheduler, std::string_view email,
                                std::string_view password) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &scheduler});
  auto reply = client.fetch(net::post_json(cloud_api_base_url() + std::string(kLoginPath), login_body(email, password),
                                           kCloudRequestTimeout));
  if (!reply) return fail(std::string(kCloudUnreachable));
  // Tested ahead of the general failure branch, so a message in a 401 body is not shown.
  if (reply->status == 401) return fail(std::string(kIncorrectPassword));
  if (!reply->success()) return fail(describe_cloud_error(static_cast<std::uint16_t>(reply->status), reply->body));
  auto parsed = json::parse(reply->body);
  if (!parsed) return fail(std::string(kUnexpectedResponse));
  const auto access = first_string(*parsed, {"accessToken", "access_token"});
  if (!access) return fail(std::string(kLoginWithoutToken));
  const auto refresh = first_string(*parsed, {"refreshToken", "refresh_token"});
  // Returning here leaves the refresh entry untouched, so a failed sign-in does not mix one
  // account's access token with another's refresh token.
  if (!identity::write_session_token(store, *access, false)) return fail(std::string(kLoginNotSaved));
  // A refresh token that cannot be stored does not undo the sign-in.
  (void)store_sign_in_refresh_token(store, refresh);
  if (const auto* account = (*parsed)["email"].if_string()) return *account;
  return std::string(email);
}

}  // namespace kestro::cloud
