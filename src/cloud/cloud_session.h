// The workstation's session with the cloud account service: where the
// service is reached, whether the stored access token is still fresh, its
// renewal with the refresh token, and the authorised read every other cloud
// feature goes through. The two tokens live in the credential store
// (identity's "access-token" and "refresh-token" entries); this module keeps
// no copy of them.
//
// ensure_fresh_session and cloud_api_request block on the credential store
// and the network: call them from the blocking pool or an OS thread, never a
// runtime task. Failures are the error texts below (callers compare them).
// No token ever reaches a log line or an error text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"

namespace kestro::platform {
class CredentialStore;
}

namespace kestro::cloud {

// Error codes, each the whole error text.
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";
inline constexpr std::string_view kAuthExpired = "AUTH_EXPIRED";
inline constexpr std::string_view kAccountNotFound = "ACCOUNT_NOT_FOUND";
inline constexpr std::string_view kAccountPendingDeletion = "ACCOUNT_PENDING_DELETION";

// The texts the user sees for a service that cannot be used.
inline constexpr std::string_view kCloudUnreachable = "Could not reach KESTRO cloud. Check your internet connection.";
inline constexpr std::string_view kUnexpectedResponse = "Unexpected response from server.";

// How long one request to the service may take, from sending to the last byte.
inline constexpr Duration kCloudRequestTimeout = std::chrono::seconds(15);

// The log target of the session's lines.
inline constexpr std::string_view kAuthLogTarget = "kestro_desktop::cloud";

// Renewals that start while one is under way wait for it and share its
// outcome, so one refresh token is spent once even when the service hands
// out a new one with every renewal. One per program (the managed state).
class RenewalShare {
 public:
  // Runs `renew` unless a renewal is under way; then waits for that one and
  // returns its outcome instead.
  template <class Renew>
  Result<std::string> run(Renew renew);
  // Callers waiting on the renewal under way (for tests).
  std::size_t waiting() const;

 private:
  struct Flight {
    std::optional<Result<std::string>> outcome;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Flight> flight_;
  std::size_t waiting_ = 0;
};

// What a session call needs: the store of the tokens, the scheduler whose
// clock says what time it is and runs the requests' time-outs, and the
// program's renewal share.
struct CloudSession {
  platform::CredentialStore& store;
  Scheduler& scheduler;
  RenewalShare& renewals;
};

// "VITE_API_URL" taken whole when it is set and valid UTF-8 (empty and
// malformed values included), else the built-in address. Read at every call.
std::string cloud_api_base_url();

// exp minus now, in seconds, from the access token's payload; nullopt when
// the token has no payload, the payload is not strict base64url JSON, or
// "exp" is not an integer that fits 64 bits.
std::optional<std::int64_t> token_seconds_remaining(std::string_view token, std::int64_t now);

// The access token to use: the stored one while more than an hour is left,
// else a renewed one; the stored one again when the service cannot renew
// it (unreachable, or an answer other than 2xx and 401). Errors: the codes
// above, "AUTH_RENEW_PARSE: ..." or the credential store's text.
Result<std::string> ensure_fresh_session(const CloudSession& session);

// GET base + `path` (beginning with "/") with the session's bearer token;
// the reply's JSON value. Ends after kCloudRequestTimeout.
Result<json::Value> cloud_api_request(const CloudSession& session, std::string_view path);

// The code for the body of a 401 answer to a renewal.
std::string parse_account_error(std::string_view body);

// The message for the user for a failed answer's status and body.
std::string describe_cloud_error(std::uint16_t status, std::string_view body);

template <class Renew>
Result<std::string> RenewalShare::run(Renew renew) {
  std::unique_lock lock(mu_);
  if (auto flight = flight_) {
    ++waiting_;
    cv_.wait(lock, [&] { return flight->outcome.has_value(); });
    --waiting_;
    return *flight->outcome;
  }
  auto flight = std::make_shared<Flight>();
  flight_ = flight;
  lock.unlock();
  Result<std::string> outcome = renew();
  lock.lock();
  flight->outcome = outcome;
  flight_.reset();
  cv_.notify_all();
  return outcome;
}

}  // namespace kestro::cloud
