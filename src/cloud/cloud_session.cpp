/*
 * Keeps a usable access token at hand and makes authorised reads with it. cloud_api_request first
 * asks ensure_fresh_session for a token; that returns the stored one if enough time is left, and
 * otherwise goes through the shared RenewalShare to renew. A renewal reads the refresh token,
 * posts it and writes the new tokens back to the credential store. Where a renewal cannot be
 * carried out, the stored access token is handed back as it is, while a 401 or an unreadable
 * success reply is an error.
 */
#include "cloud/cloud_session.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/log.h"
#include "base/utf8.h"
#include "identity/credential_entries.h"
#include "net/http_client.h"

#ifndef KESTRO_CLOUD_API_URL
// Used only if the build does not define the address; VITE_API_URL still takes precedence at run
// time.
#define KESTRO_CLOUD_API_URL "https://api.kestro.invalid/api"
#endif

namespace kestro::cloud {
namespace {

constexpr std::int64_t kRenewWithin = 3600;  // seconds left at which a token is renewed
constexpr std::string_view kRenewPath = "/auth/desktop-refresh";
constexpr std::string_view kRenewParse = "AUTH_RENEW_PARSE: ";

constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Strict base64url without padding: a lone trailing character, or unused
// bits that are not zero, make the text invalid.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Four characters carry three bytes, so two or three left over give one or two bytes, but a
  // single one has 6 bits and cannot fill a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t v = kBase64UrlAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Only the low `count` bits are still pending. Older ones shift out of the top of the unsigned
    // value harmlessly, as count does not exceed 12.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Checks the bits left after the last whole byte. "TWE" gives "Ma" with two zero bits over and
  // is accepted; "TWF" leaves 01 and is rejected.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// The stored token; a failed read counts as none.
std::optional<std::string> stored_token(platform::CredentialStore& store, bool is_refresh) {
  auto token = identity::read_session_token(store, is_refresh);
  if (!token) return std::nullopt;
  return std::move(*token);
}

// What a renewal that could not be carried out leaves the caller: the token
// it has, or no session.
Result<std::string> current_or_required(const std::optional<std::string>& access) {
  if (access) return *access;
  return fail(std::string(kAuthRequired));
}

std::string renew_body(std::string_view refresh_token) {
  json::Object body;
  body.insert_or_assign("refreshToken", json::Value(refresh_token));
  return json::Value(std::move(body)).dump();
}

// Steps after the decision to renew; `access` is the stored token, if any.
Result<std::string> renew(const CloudSession& session, const std::optional<std::string>& access) {
  const auto refresh = stored_token(session.store, true);
  // Without a refresh token there is nothing to send, so no request is made.
  if (!refresh) return current_or_required(access);

  net::HttpClient client(net::HttpClientOptions{.scheduler = &session.scheduler});
  auto reply = client.fetch(
      net::post_json(cloud_api_base_url() + std::string(kRenewPath), renew_body(*refresh), kCloudRequestTimeout));
  if (!reply) {
    log::warn(kAuthLogTarget, "[auth] session renewal unreachable ({}) - using the current token",
              reply.error().message);
    return current_or_required(access);
  }
  // Unlike the other failure statuses, a 401 does not fall back to the stored access token: the
  // caller gets a code that says why the session ended. The stored entries are not changed here.
  if (reply->status == 401) {
    std::string code = parse_account_error(reply->body);
    log::warn(kAuthLogTarget, "[auth] refresh token refused ({})", code);
    return fail(std::move(code));
  }
  if (!reply->success()) {
    log::warn(kAuthLogTarget, "[auth] session renewal failed: HTTP {}", net::status_text(reply->status));
    return current_or_required(access);
  }
  auto parsed = json::parse(reply->body);
  // From here the service has reported success, so an unusable reply is an error, not a reason to
  // keep the current token. Nothing has been written yet.
  if (!parsed) return fail(std::string(kRenewParse) + parsed.error().message);
  const json::Value* token = parsed->find("token");
  if (token == nullptr || !token->is_string()) return fail(std::string(kRenewParse) + "no token");
  KESTRO_TRY_STATUS(identity::write_session_token(session.store, *token->if_string(), false));
  // The service may leave out a new refresh token; the stored one then stays in place for the next
  // renewal.
  if (const json::Value* next = parsed->find("refreshToken"); next != nullptr && next->is_string()) {
    KESTRO_TRY_STATUS(identity::write_session_token(session.store, *next->if_string(), true));
  }
  log::info(kAuthLogTarget, "[auth] cloud session renewed");
  return *token->if_string();
}

}  // namespace

std::size_t RenewalShare::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::string cloud_api_base_url() {
  if (const char* value = std::getenv("VITE_API_URL"); value != nullptr && utf8::is_valid(value)) return value;
  return KESTRO_CLOUD_API_URL;
}

std::optional<std::int64_t> token_seconds_remaining(std::string_view token, std::int64_t now) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // With no second dot, find gives npos and substr keeps the whole rest, so "h.p" and "h.p.s" both
  // yield "p".
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  const auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::nullopt;
  const json::Value* exp = parsed->find("exp");
  if (exp == nullptr || exp->if_number() == nullptr) return std::nullopt;
  const auto seconds = exp->if_number()->as_i64();
  if (!seconds) return std::nullopt;
  // Saturate rather than overflow for an "exp" at the ends of the range.
  std::int64_t remaining = 0;
  // The subtraction can overflow only when the two values have opposite signs, so comparing them
  // tells which end was passed: an "exp" at the 64-bit minimum with a positive `now` gives the
  // minimum.
  if (__builtin_sub_overflow(*seconds, now, &remaining)) {
    return *seconds < now ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return remaining;
}

Result<std::string> ensure_fresh_session(const CloudSession& session) {
  const auto access = stored_token(session.store, false);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(session.scheduler.clock().now().time_since_epoch()).count();
  if (access) {
    const auto remaining = token_seconds_remaining(*access, now);
    // The bound is strict: 3601 seconds left returns the stored token, 3600 renews it. A token
    // whose expiry cannot be read is renewed as well.
    if (remaining && *remaining > kRenewWithin) return *access;
  }
  // Capturing by reference is sound because run calls the lambda, if at all, before it returns. A
  // caller that joins a renewal under way gets that renewal's outcome, and its own `access` goes
  // unused.
  return session.renewals.run([&] { return renew(session, access); });
}

Result<json::Value> cloud_api_request(const CloudSession& session, std::string_view path) {
  // A session error is returned as it stands, before any request is built.
  KESTRO_TRY(const std::string token, ensure_fresh_session(session));
  net::HttpClient client(net::HttpClientOptions{.scheduler = &session.scheduler});
  net::HttpRequest request = net::get(cloud_api_base_url() + std::string(path), kCloudRequestTimeout);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  auto reply = client.fetch(std::move(request));
  if (!reply) return fail(std::string(kCloudUnreachable));
  // The token was judged usable just before, yet the service refused it. The call reports this
  // without renewing or trying again.
  if (reply->status == 401) return fail(std::string(kAuthExpired));
  if (!reply->success()) return fail(describe_cloud_error(static_cast<std::uint16_t>(reply->status), reply->body));
  auto parsed = json::parse(reply->body);
  if (!parsed) return fail(std::string(kUnexpectedResponse));
  return std::move(*parsed);
}

// Matches two known codes and turns everything else, unparsable bodies included, into
// kAuthExpired. For a pending deletion the purge value follows a colon, so a purgeAfter of 1700
// gives "ACCOUNT_PENDING_DELETION:1700"; if it is missing or not a 64-bit integer, the text ends
// at the colon.
std::string parse_account_error(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::string(kAuthExpired);
  const json::Value& error = (*parsed)["error"];
  const auto code = error["code"].as_str();
  if (code == kAccountPendingDeletion) {
    std::string text = std::string(kAccountPendingDeletion) + ":";
    const json::Number* purge = error["purgeAfter"].if_number();
    if (purge != nullptr && purge->as_i64()) text += std::to_string(*purge->as_i64());
    return text;
  }
  if (code == kAccountNotFound) return std::string(kAccountNotFound);
  return std::string(kAuthExpired);
}

// Looks for a text in error.message, then message, then an "error" that is itself a string, and
// takes the first one found. {"error":"busy","message":"m"} therefore gives "m". Without such a
// text, the status alone makes the message.
std::string describe_cloud_error(std::uint16_t status, std::string_view body) {
  const std::string server_error = fmt::format("Server error ({}). Please try again.", status);
  auto parsed = json::parse(body);
  if (!parsed) return server_error;
  const json::Value& error = (*parsed)["error"];
  if (const auto* nested = error["message"].if_string()) return *nested;
  if (const auto* message = (*parsed)["message"].if_string()) return *message;
  if (const auto* text = error.if_string()) return *text;
  return server_error;
}

}  // namespace kestro::cloud
