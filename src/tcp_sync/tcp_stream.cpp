/*
 * Wraps an Asio TCP socket as a ByteStream and builds such streams by resolving a name and
 * connecting. Reads, writes and close are posted to one strand, and the completion handlers are
 * bound to that strand too, so no two of them touch the socket at once. Each posted step and
 * handler holds a shared pointer to the stream, which keeps it alive until its last pending
 * operation has reported.
 */
#include "tcp_sync/tcp_stream.h"

#include <memory>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime_asio.h"
#include "tcp_sync/tcp_stream_asio.h"

namespace kestro::tcp_sync {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// shared_from_this() needs an owning shared_ptr, so instances are created through make_tcp_stream
// and not on the stack.
class TcpStream final : public ByteStream, public std::enable_shared_from_this<TcpStream> {
 public:
  explicit TcpStream(tcp::socket socket)
      : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)) {}

  // Only the span is captured, not the bytes: the memory behind `into` must stay valid until
  // `done` has run.
  void read_some(std::span<std::uint8_t> into, IoDone done) override {
    asio::post(strand_, [self = shared_from_this(), into, done = std::move(done)]() mutable {
      self->socket_.async_read_some(
          asio::buffer(into.data(), into.size()),
          asio::bind_executor(self->strand_,
                              [self, done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                                // End of stream arrives as an error code, so it has to be picked
                                // out before the general error test below.
                                if (ec == asio::error::eof) return done(std::size_t{0});
                                if (ec) return done(fail(ec.message()));
                                done(n);
                              }));
    });
  }

  // One call may send fewer bytes than `from` holds; `done` gets the number taken and the caller
  // sends the rest. The bytes must stay in place until then.
  void write_some(std::span<const std::uint8_t> from, IoDone done) override {
    asio::post(strand_, [self = shared_from_this(), from, done = std::move(done)]() mutable {
      self->socket_.async_write_some(
          asio::buffer(from.data(), from.size()),
          asio::bind_executor(self->strand_,
                              [self, done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                                if (ec) return done(fail(ec.message()));
                                done(n);
                              }));
    });
  }

  // Operations still pending on the socket complete with an aborted error, so their `done`
  // callbacks run with error text. Failures here are dropped, for instance when the peer has
  // already gone.
  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  asio::strand<tcp::socket::executor_type> strand_;
  tcp::socket socket_;
};

}  // namespace

StreamPtr make_tcp_stream(tcp::socket socket) { return std::make_shared<TcpStream>(std::move(socket)); }

// The resolver and socket are shared pointers because this function returns before either step
// finishes; the handlers that capture them keep them alive.
void connect_tcp_stream(Runtime& runtime, std::string host, std::uint16_t port,
                        std::function<void(Result<StreamPtr>)> done) {
  auto& io = io_context(runtime);
  auto resolver = std::make_shared<tcp::resolver>(io);
  auto socket = std::make_shared<tcp::socket>(io);
  resolver->async_resolve(host, std::to_string(port),
                          [resolver, socket, done = std::move(done)](boost::system::error_code ec,
                                                                     tcp::resolver::results_type found) mutable {
                            if (ec) return done(fail(ec.message()));
                            // Tries the resolved endpoints in turn until one accepts, so an error
                            // here means that none did.
                            asio::async_connect(*socket, found,
                                                [socket, done = std::move(done)](boost::system::error_code connect_ec,
                                                                                 const tcp::endpoint&) {
                                                  if (connect_ec) return done(fail(connect_ec.message()));
                                                  done(make_tcp_stream(std::move(*socket)));
                                                });
                          });
}

}  // namespace kestro::tcp_sync
