/*
 * Builds and sends HTTP requests to the backend, handing out the local secret only after the
 * listener at the backend's address has been checked. expect_backend_listener stores a process id
 * in the app's managed state; fetch_backend reads it back through local_secret_for_backend, and
 * backend_request then puts the secret in the header. Until a positive process id is stored, every
 * fetch fails with nothing sent.
 */
#include "backend/backend_client.h"

#include <fmt/format.h>

#include <atomic>

#include "backend/local_secret.h"
#include "base/log.h"
#include "endpoints/endpoints.h"
#include "platform/listener_owner.h"

namespace kestro::backend {
namespace {

constexpr std::string_view kBackendLogTarget = "kestro_desktop::backend";

// The managed-state cell of the expected listener.
struct BackendListener {
  // Zero, the value before anything is stored, makes check_backend_listener refuse.
  std::atomic<int> pid{0};
};

std::shared_ptr<BackendListener> backend_listener(const shell::AppHandle& app) {
  return app.state().get_or_create<BackendListener>();
}

bool loopback_host(std::string_view host) { return host == "localhost" || host.starts_with("127.") || host == "::1"; }

}  // namespace

void expect_backend_listener(const shell::AppHandle& app, int pid) { backend_listener(app)->pid = pid; }

Status check_backend_listener(int pid) {
  const endpoints::HostPort address = endpoints::address_host_port(endpoints::backend_url(""), 80);
  // The host is judged before the process id, so an address off this machine is refused whatever
  // was stored.
  if (!loopback_host(address.host)) return fail(fmt::format("{} is not a loopback address", address.host));
  if (pid <= 0) return fail("the backend companion is not listening yet");
  return platform::check_loopback_listener(pid, address.port);
}

Result<std::shared_ptr<const std::string>> local_secret_for_backend(const shell::AppHandle& app,
                                                                    std::string_view what) {
  // The id is read and checked anew for each request, so a later expect_backend_listener takes
  // effect on the next one.
  if (Status checked = check_backend_listener(backend_listener(app)->pid); !checked) {
    log::warn(kBackendLogTarget, "[backend] {} not sent: {}", what, checked.error().message);
    return fail(fmt::format("the backend request was not sent: {}", checked.error().message));
  }
  return local_secret(app);
}

net::HttpRequest backend_request(const BackendCall& call, std::string_view secret) {
  net::HttpRequest request;
  request.method = call.method;
  request.url = endpoints::backend_url(call.path);
  request.body = call.body;
  request.timeout = call.timeout;
  if (!call.content_type.empty()) request.headers.emplace_back("Content-Type", call.content_type);
  request.headers.emplace_back(std::string(kLocalHeader), std::string(secret));
  return request;
}

Result<net::HttpResponse> fetch_backend(const shell::AppHandle& app, const BackendCall& call,
                                        const BackendClientOptions& options) {
  // Tested first, so a call without a time-out fails without the listener check or its log line.
  if (call.timeout <= Duration::zero()) return fail("a backend request needs a time-out");
  KESTRO_TRY(const auto secret, local_secret_for_backend(app, call.method + " " + call.path));
  net::HttpClient client(net::HttpClientOptions{.scheduler = options.scheduler});
  return client.fetch(backend_request(call, *secret));
}

}  // namespace kestro::backend
