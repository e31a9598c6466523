// The HTTP client every outside and loopback request goes through: HTTP/1.1,
// and HTTP/2 over TLS where the server offers it; bodies whole or streamed
// chunk by chunk; multipart uploads; a time-out per request that runs on the
// client's Scheduler (so a test fires it by advancing a ManualClock); and
// cancellation through a CancelToken.
//
// One HttpClient owns one network thread that drives every transfer; many
// requests run at once on it. Callbacks (on_chunk and done) run on that
// thread: keep them short and hand heavy work to the runtime. Any thread may
// call send(); fetch() blocks and must not be called from a callback of the
// same client. Failures (no connection, time-out, a dropped connection, a
// cancelled request, a body past its limit) are error values whose
// failure_kind() tells the kinds callers act on apart; an HTTP status of 4xx or 5xx is not a failure
// but a response the caller judges. Destroying the client (from any thread,
// its own callbacks included) ends every request still running with the
// error kClientClosed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/version.h"

namespace kestro::net {

// Error texts, at the start of the error message (details may follow).
inline constexpr std::string_view kTimedOut = "request timed out";
inline constexpr std::string_view kConnectTimedOut = "connection timed out";
inline constexpr std::string_view kRequestCancelled = "request cancelled";
inline constexpr std::string_view kStoppedByReceiver = "request stopped by the receiver";
inline constexpr std::string_view kClientClosed = "HTTP client closed";
inline constexpr std::string_view kBodyTooLong = "reply body too long";
inline constexpr std::string_view kRedirectRefused = "redirect to another server refused";

// What kind of failure a request met, for callers that act on it.
enum class FailureKind : int {
  kOther = 0,       // anything else: a dropped connection, a cancelled request, ...
  kConnectFailed,   // no connection: refused, host not resolved, connect time-out
  kTimedOut,        // connected, but the whole-request time-out ran out
  kBodyTooLong,     // the reply's body went past the request's max_body_bytes
  kAddressRefused,  // the request's admit_address refused the address to connect to
};
FailureKind failure_kind(const Error& error);

// The standard reason phrase of an HTTP status ("Bad Request"), empty for a
// code without one.
std::string_view reason_phrase(int status);
// The status as code, a blank and its reason phrase: "400 Bad Request"; the
// code alone when it has no phrase.
std::string status_text(int status);
// The same, but a code without a standard phrase is followed by
// "<unknown status code>": "599 <unknown status code>".
std::string status_with_reason(int status);

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: text or bytes in `data`, or the
// contents of `file` when it is set.
struct MultipartPart {
  std::string name{};
  std::string data{};
  std::optional<std::filesystem::path> file{};
  std::optional<std::string> filename{};
  std::optional<std::string> content_type{};
};

struct HttpResponse {
  int status = 0;
  Headers headers;   // names in lower case, in the order received
  std::string body;  // empty when the body was streamed to on_chunk
  std::string effective_url;

  // The first value of the header `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status < 300; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                      // sent as is (set Content-Type yourself)
  std::vector<MultipartPart> multipart;  // when not empty, the body is multipart/form-data
  // Whole-request limit, from sending until the last body byte; zero: none.
  Duration timeout{0};
  // Limit for establishing the connection; zero: only `timeout` applies.
  Duration connect_timeout{0};
  bool follow_redirects = true;  // at most 10
  // For requests that carry a key or a prompt: a redirect is followed only
  // to the same scheme, host and port; one to another origin fails the
  // request before anything is sent there, with kRedirectRefused, the
  // redirect's status and the target's host and port.
  bool same_origin_redirects_only = false;
  // Largest reply body taken; zero: no limit. A longer body fails the request
  // (kBodyTooLong) as soon as it passes the limit, collected or streamed: the
  // bytes past it are neither kept nor handed to on_chunk, and the connection
  // is closed, so little more than the limit is ever read.
  std::size_t max_body_bytes = 0;
  // When set, asked for the numeric address and port of every connection the
  // request would open (each redirect's too) before connecting; an error
  // value leaves that address unconnected and fails the request with that
  // error (kAddressRefused). Such a request never reuses a connection another
  // request opened.
  std::function<Status(std::string_view address, int port)> admit_address;
  // Connect straight to the host, past any proxy the environment names (so
  // admit_address sees the host's own address).
  bool direct = false;
  // Host names answered without asking the resolver, each "host:port:address"
  // (for tests that point a name at an address of their choice).
  std::vector<std::string> resolve;
  CancelToken cancel;
  // When set, the body is not collected: each piece goes here as it arrives,
  // with the response's status and headers. Returning false ends the request
  // with kStoppedByReceiver.
  std::function<bool(const HttpResponse& head, std::string_view chunk)> on_chunk;
};

struct HttpClientOptions {
  Scheduler* scheduler = nullptr;  // nullptr: the process's real scheduler
  // Sent unless a request names its own; empty: no User-Agent header.
  std::string user_agent = "kestro-desktop/" + std::string(kAppVersion);
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request; `done` runs once, on the network thread, with the
  // response or the failure.
  void send(HttpRequest request, std::function<void(Result<HttpResponse>)> done);

  // Sends and waits for the answer (for blocking work and OS threads).
  Result<HttpResponse> fetch(HttpRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Convenience builders.
HttpRequest get(std::string url, Duration timeout = Duration::zero());
HttpRequest post_json(std::string url, std::string json, Duration timeout = Duration::zero());

}  // namespace kestro::net
