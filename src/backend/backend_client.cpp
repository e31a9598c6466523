#include "backend/backend_client.h"

#include "backend/local_secret.h"
#include "endpoints/endpoints.h"

namespace kestro::backend {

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
  if (call.timeout <= Duration::zero()) return fail("a backend request needs a time-out");
  net::HttpClient client(net::HttpClientOptions{.scheduler = options.scheduler});
  return client.fetch(backend_request(call, *local_secret(app)));
}

}  // namespace kestro::backend
