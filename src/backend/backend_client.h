// Requests to the backend companion: the address comes from the endpoint
// settings (BACKEND_URL, else the default on localhost), every request
// carries the local secret in kLocalHeader, and every request sets its own
// time-out. Every part of the program that talks to the backend goes
// through here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "net/http_client.h"
#include "shell/app_handle.h"

namespace kestro::backend {

struct BackendCall {
  std::string method = "GET";
  // Appended to the base address; begins with "/".
  std::string path{};
  std::string body{};
  // Sent as Content-Type when not empty.
  std::string content_type{};
  // The limit for the whole exchange; a call without one is refused.
  Duration timeout{0};
};

struct BackendClientOptions {
  // Runs the time-out; the process's real scheduler when null (tests pass a
  // ManualClock).
  Scheduler* scheduler = nullptr;
};

// The process whose listening socket the backend's requests may reach: the
// backend companion the boot started, once it listens there; 0 when there is
// none (then nothing is sent). Tests that play the backend with a server in
// their own process give their own process id.
void expect_backend_listener(const shell::AppHandle& app, int pid);

// Succeeds when the backend's address is a loopback one and process `pid`
// holds every socket listening at its port; fails saying why otherwise. The
// port is a fixed loopback one: any local user may have bound it before the
// companion did.
Status check_backend_listener(int pid);

// The local secret, for a request described by `what` (method and path):
// only while the listener at the backend's address is the expected
// process's. Otherwise logs that the request was not sent, and why, and
// fails.
Result<std::shared_ptr<const std::string>> local_secret_for_backend(const shell::AppHandle& app, std::string_view what);

// The request for `call` with `secret` in its header, for callers that keep
// their own HTTP client (streams, requests from a task's callback).
net::HttpRequest backend_request(const BackendCall& call, std::string_view secret);

// Sends `call` on a fresh HTTP client and waits for the reply; blocks the
// calling thread (an OS thread or the blocking pool, never a task thread).
// An HTTP error status is a reply, not a failure; failures are the client's
// (no connection, time-out, bad address) and a listener that is not the
// companion's (local_secret_for_backend: nothing is sent).
Result<net::HttpResponse> fetch_backend(const shell::AppHandle& app, const BackendCall& call,
                                        const BackendClientOptions& options = {});

}  // namespace kestro::backend
