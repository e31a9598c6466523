#include "core/vault-engine/hub_fetch.h"

#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "base/log.h"
#include "net/http_client.h"

namespace kestro::vault_engine {
namespace {

constexpr char kHubFetchLogTarget[] = "vault_engine::embeddings";

// Only a connection that cannot be made is given up on by time: the body of
// a large model may take as long as the link needs.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

Error status_failure(const std::string& url, int status) {
  return Error(fmt::format("Download failed for {}: HTTP {}", url, net::status_text(status)));
}

}  // namespace

Result<std::string> fetch_body(const std::string& url) {
  net::HttpClient client;
  net::HttpRequest request = net::get(url);
  request.connect_timeout = kConnectTimeout;
  // The body is gathered here rather than by the client so that a failure
  // after the answer began (a cut-off body) can be told from no answer.
  std::string body;
  std::optional<int> status;
  request.on_chunk = [&](const net::HttpResponse& head, std::string_view chunk) {
    status = head.status;
    body.append(chunk);
    return true;
  };
  Result<net::HttpResponse> response = client.fetch(std::move(request));
  if (!response) {
    if (status && (*status < 200 || *status > 299)) return fail(status_failure(url, *status));
    if (status) {
      log::info(kHubFetchLogTarget, "Failed to read response bytes from {}: {}", url, response.error().message);
      return fail("Failed to read response bytes");
    }
    log::info(kHubFetchLogTarget, "GET request failed: {}: {}", url, response.error().message);
    return fail(fmt::format("GET request failed: {}", url));
  }
  if (!response->success()) return fail(status_failure(url, response->status));
  return body;
}

}  // namespace kestro::vault_engine
