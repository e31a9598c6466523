// A small embedded HTTP/1.1 server for the program's loopback listeners.
//
// One connection carries one request: the server reads it, hands it to the
// handler with the peer's address and the request target exactly as they
// came, writes the handler's response with "Connection: close" and closes the
// connection. Connections are served one after another on the thread that
// calls serve(), so the limits keep one client from holding that thread: a
// request head over max_head_bytes or a body over max_body_bytes ends the
// connection unanswered (a body within the limit is read and dropped), and a
// connection that makes no progress for idle_timeout on the runtime's
// scheduler is closed.
//
// bind() and serve() block (run them on the blocking pool); close() may be
// called from any thread. The runtime beginning to stop ends serve() too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"

namespace kestro::net {

// The content type of a response that does not set its own.
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

struct ServerRequest {
  std::string method;
  std::string target;                                        // path and query, undecoded
  std::optional<std::string> peer_address;                   // IP address without port
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string content_type = std::string(kPlainTextType);
  std::string body;
  // serve() returns once this answer is written: a listener that exists for
  // one answer ends there instead of waiting for a close() from elsewhere.
  bool last = false;
};

using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

struct HttpServerLimits {
  std::size_t max_head_bytes = 8 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  Duration idle_timeout = std::chrono::seconds(10);
};

class HttpServer {
 public:
  // Listens on `address` (an IP address text) and `port` (0: one the system
  // picks). The error is the system's text, such as "Address already in use".
  static Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, std::string_view address, std::uint16_t port,
                                                  HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  std::uint16_t port() const;

  // Serves until close(), the runtime's stop, a failure to accept, or an
  // answer marked last.
  void serve(const ServerHandler& handler);

  void close();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::net
