#include "net/http_server.h"

#include <sys/socket.h>

#include <mutex>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.h"

namespace kestro::net {
// Named (not anonymous): HttpServer::Impl holds these.
namespace http_server_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The sockets that another thread may cut short: the listener (the runtime
// stopping, close()) and the connection being served (its idle timer too).
// shutdown() wakes a thread blocked on the socket; the serving thread alone
// closes sockets, after it has told the cutter, so a late timer never reaches
// a descriptor number that has been handed out again.
class Cutter {
 public:
  void set_listener(int fd) {
    std::lock_guard lock(mu_);
    listener_ = fd;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // The connection's number for cut(), or nullopt once stopped.
  std::optional<std::uint64_t> begin(int fd) {
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    connection_ = fd;
    return ++generation_;
  }
  void end() {
    std::lock_guard lock(mu_);
    connection_ = -1;
    ++generation_;
  }
  void cut(std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation == generation_ && connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  int listener_ = -1;
  int connection_ = -1;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
};

// The connection's socket as Beast's blocking stream, with a timer on the
// runtime's scheduler around every read and write: one that makes no
// progress for the idle time cuts the connection.
class IdleStream {
 public:
  IdleStream(tcp::socket& socket, Runtime& runtime, std::shared_ptr<Cutter> cutter, std::uint64_t generation,
             Duration idle)
      : socket_(socket), runtime_(runtime), cutter_(std::move(cutter)), generation_(generation), idle_(idle) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return timed([&] { return socket_.read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return timed([&] { return socket_.write_some(buffers, ec); });
  }
  // The throwing forms complete Beast's stream concepts; the server never
  // calls them.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return or_throw([&](error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return or_throw([&](error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  template <class Op>
  std::size_t timed(Op op) {
    const TimerId timer =
        runtime_.call_after(idle_, [cutter = cutter_, generation = generation_] { cutter->cut(generation); });
    const std::size_t n = op();
    runtime_.cancel_timer(timer);
    return n;
  }
  template <class Op>
  static std::size_t or_throw(Op op) {
    error_code ec;
    const std::size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  tcp::socket& socket_;
  Runtime& runtime_;
  std::shared_ptr<Cutter> cutter_;
  std::uint64_t generation_;
  Duration idle_;
};

}  // namespace http_server_detail

using namespace http_server_detail;

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  Impl(Runtime& r, HttpServerLimits l) : runtime(r), limits(l) {}

  // One request on `socket`, answered unless it breaks a limit or the
  // connection fails first. True when the answer was the handler's last.
  bool serve_connection(tcp::socket& socket, const tcp::endpoint& peer, std::uint64_t generation,
                        const ServerHandler& handler) {
    IdleStream stream(socket, runtime, cutter, generation, limits.idle_timeout);
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser.body_limit(limits.max_body_bytes);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return false;

    const auto& message = parser.get();
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.peer_address = peer.address().to_string();
    ServerResponse answer = handler(request);

    http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
    response.set(http::field::content_type, answer.content_type);
    response.keep_alive(false);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    http::write(stream, response, ec);
    // The client may already be gone; the connection ends either way.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return answer.last;
  }

  Runtime& runtime;
  HttpServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<Cutter> cutter = std::make_shared<Cutter>();
  std::uint64_t shutdown_hook = 0;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  impl_->runtime.shutdown_token().forget(impl_->shutdown_hook);
  impl_->cutter->set_listener(-1);
  error_code ec;
  impl_->acceptor.close(ec);
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, std::string_view address, std::uint16_t port,
                                                     HttpServerLimits limits) {
  error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(ec.message());
  auto impl = std::make_unique<Impl>(runtime, limits);
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  impl->cutter->set_listener(acceptor.native_handle());
  impl->shutdown_hook = runtime.shutdown_token().on_cancel([cutter = impl->cutter] { cutter->stop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  error_code ec;
  const tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void HttpServer::serve(const ServerHandler& handler) {
  while (!impl_->cutter->stopped()) {
    tcp::socket socket(impl_->io);
    tcp::endpoint peer;
    error_code ec;
    impl_->acceptor.accept(socket, peer, ec);
    if (ec == asio::error::connection_aborted) continue;  // the client gave up before we took it
    if (ec) return;
    const auto generation = impl_->cutter->begin(socket.native_handle());
    if (!generation) return;
    const bool last = impl_->serve_connection(socket, peer, *generation, handler);
    impl_->cutter->end();
    if (last) return;
  }
}

void HttpServer::close() { impl_->cutter->stop(); }

}  // namespace kestro::net
