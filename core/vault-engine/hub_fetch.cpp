#include "core/vault-engine/hub_fetch.h"

#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "base/log.h"
#include "net/http_client.h"

namespace kestro::vault_engine {
namespace {

constexpr char kLogTarget[] = "vault_engine::embeddings";

// Only a connection that cannot be made is given up on by time: the body of
// a large model may take as long as the link needs.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Error status_failure(const std::string& url, int status) {
  std::string_view reason = reason_phrase(status);
  return Error(reason.empty() ? fmt::format("Download failed for {}: HTTP {}", url, status)
                              : fmt::format("Download failed for {}: HTTP {} {}", url, status, reason));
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
      log::info(kLogTarget, "Failed to read response bytes from {}: {}", url, response.error().message);
      return fail("Failed to read response bytes");
    }
    log::info(kLogTarget, "GET request failed: {}: {}", url, response.error().message);
    return fail(fmt::format("GET request failed: {}", url));
  }
  if (!response->success()) return fail(status_failure(url, response->status));
  return body;
}

}  // namespace kestro::vault_engine
