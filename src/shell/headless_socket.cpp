/*
 * Carries newline-terminated text over a Unix-domain stream socket, with an asynchronous server
 * and a blocking client. An accepted peer of the same user becomes a Connection on its own strand;
 * its reader hands complete lines through Impl::deliver to the on_line callback, and answers go
 * back through a queue that sends one line at a time. The mutex in Impl guards the stop flag, the
 * callback count and the connection map. Destroying the server bars new callbacks, waits for
 * running ones, then closes the sockets.
 */
#include "shell/headless_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime_asio.h"

namespace kestro::shell {
namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// Lines that may be dropped stop queueing beyond this much unsent data.
constexpr std::size_t kDroppableQueueLimit = 8u << 20;

std::string socket_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool peer_is_this_user(Protocol::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

// Kept alive by shared pointers in pending handlers and in each Connection, so it can outlive the
// LineServer that made it. mu guards stopped, callbacks_running, next_id and connections.
struct LineServer::Impl : std::enable_shared_from_this<LineServer::Impl> {
  class Connection;

  Impl(Runtime& rt, OnLine line_cb, OnOverflow overflow_cb)
      : io(io_context(rt)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        on_line(std::move(line_cb)),
        on_overflow(std::move(overflow_cb)) {}

  void accept_next();
  void deliver(std::string line, const std::shared_ptr<Connection>& connection);
  // Does nothing for an id that is no longer in the map, as happens when the destructor has
  // already swapped the map out.
  void forget(std::uint64_t id) {
    std::lock_guard lock(mu);
    connections.erase(id);
  }

  asio::io_context& io;
  Strand strand;
  Protocol::acceptor acceptor;
  OnLine on_line;
  OnOverflow on_overflow;
  std::filesystem::path path;
  std::size_t max_line_bytes = kMaxLineBytes;

  mutable std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  int callbacks_running = 0;
  std::uint64_t next_id = 0;
  // An entry and its Connection's server_ keep each other alive. close_now breaks the cycle
  // through forget, and the destructor breaks it by swapping the map out.
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
};

class LineServer::Impl::Connection final : public LineConnection, public std::enable_shared_from_this<Connection> {
 public:
  // `socket` was accepted onto a strand of its own, which serialises every
  // step of this connection.
  Connection(std::shared_ptr<Impl> server, Protocol::socket socket, std::uint64_t id)
      : server_(std::move(server)), socket_(std::move(socket)), id_(id) {}

  void start() { read_next(); }

  void write_line(std::string line) override { queue(std::move(line), false); }
  void write_line_if_room(std::string line) override { queue(std::move(line), true); }

  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  void queue(std::string line, bool droppable) {
    line.push_back('\n');
    asio::post(socket_.get_executor(), [self = shared_from_this(), line = std::move(line), droppable]() mutable {
      if (self->closed_) return;
      // The limit is tested before the new line is added, so a droppable line may carry the queue
      // past it: with exactly 8388608 bytes queued it is still accepted, with one more it is
      // dropped. Lines from write_line skip this test but are counted.
      if (droppable && self->queued_bytes_ > kDroppableQueueLimit) return;
      self->queued_bytes_ += line.size();
      self->outgoing_.push_back(std::move(line));
      // A size of one means no write was in flight. Otherwise the completion handler in
      // write_front picks this line up, which keeps two writes from mixing on the stream.
      if (self->outgoing_.size() == 1) self->write_front();
    });
  }

  // Needs a non-empty queue and no write in flight. The front string stays in the deque until the
  // write completes because the buffer only points at it; adding lines at the back does not move
  // it.
  void write_front() {
    asio::async_write(socket_, asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        // A close while the write was in flight owns the queue now.
                        if (self->closed_) return;
                        self->queued_bytes_ -= self->outgoing_.front().size();
                        self->outgoing_.pop_front();
                        if (ec) return self->close_now();
                        if (!self->outgoing_.empty()) return self->write_front();
                        if (self->close_after_writes_) self->close_now();
                      });
  }

  void read_next() {
    // The extra byte leaves room for the newline: with a limit of 4096 the buffer may hold 4097
    // bytes, so a line of exactly 4096 still passes. A full buffer without a newline yields
    // not_found. Bytes already buffered are searched before the socket is read.
    asio::async_read_until(socket_, asio::dynamic_buffer(input_, server_->max_line_bytes + 1), '\n',
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             if (ec == asio::error::not_found) {
                               // Over-long line: answer once, then close when it is sent.
                               self->input_.clear();
                               self->close_after_writes_ = true;
                               std::string text = self->server_->on_overflow ? self->server_->on_overflow() : "";
                               text.push_back('\n');
                               self->outgoing_.push_back(std::move(text));
                               self->queued_bytes_ += self->outgoing_.back().size();
                               if (self->outgoing_.size() == 1) self->write_front();
                               return;
                             }
                             if (ec) return self->close_now();
                             // n counts the newline. For "ab\r\n" it is 4, the line is first "ab"
                             // plus the carriage return, and that is stripped below. What follows
                             // the newline stays in input_ for the next read.
                             std::string line = self->input_.substr(0, n - 1);
                             self->input_.erase(0, n);
                             if (!line.empty() && line.back() == '\r') line.pop_back();
                             // The callback runs to its end on this strand before the next read
                             // starts, so lines of one connection are handled one at a time and a
                             // slow callback holds back further reading.
                             self->server_->deliver(std::move(line), self);
                             self->read_next();
                           });
  }

  // Runs its steps once, since a failed read, a failed write and a posted close can each arrive
  // here. Closing the socket makes pending operations complete with an error, and a pending write
  // then finds closed_ set.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_->forget(id_);
  }

  std::shared_ptr<Impl> server_;
  Protocol::socket socket_;
  std::uint64_t id_;
  std::string input_;
  std::deque<std::string> outgoing_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool close_after_writes_ = false;
};

void LineServer::Impl::accept_next() {
  acceptor.async_accept(asio::make_strand(io),
                        [self = shared_from_this()](boost::system::error_code ec, Protocol::socket socket) {
                          if (ec == asio::error::operation_aborted) return;
                          {
                            std::lock_guard lock(self->mu);
                            if (self->stopped) return;
                          }
                          if (!ec && peer_is_this_user(socket)) {
                            std::shared_ptr<Connection> connection;
                            {
                              std::lock_guard lock(self->mu);
                              std::uint64_t id = ++self->next_id;
                              connection = std::make_shared<Connection>(self, std::move(socket), id);
                              self->connections.emplace(id, connection);
                            }
                            connection->start();
                          }
                          self->accept_next();
                        });
}

// Counting and the stopped test share one lock, so the destructor either sees this callback in the
// count or keeps it from starting. The count drops only after on_line returns, so destroying the
// server from inside the callback would wait for itself.
void LineServer::Impl::deliver(std::string line, const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    ++callbacks_running;
  }
  on_line(std::move(line), connection);
  std::lock_guard lock(mu);
  if (--callbacks_running == 0) idle.notify_all();
}

Result<std::unique_ptr<LineServer>> LineServer::start(Runtime& runtime, const std::filesystem::path& socket_path,
                                                      OnLine on_line, OnOverflow on_overflow,
                                                      std::size_t max_line_bytes) {
  // sun_path needs a terminating null, so a path that would fill it is rejected: with the 108
  // bytes Linux gives it, 107 is the longest accepted.
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return fail(fmt::format("the socket path {} is too long", socket_path.string()));
  }
  // A socket file left by a copy that died; the caller holds the instance
  // lock, so no live server owns it.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot remove the old socket {}: {}", socket_path.string(), socket_errno_text(errno)));
  }
  auto impl = std::make_shared<Impl>(runtime, std::move(on_line), std::move(on_overflow));
  impl->path = socket_path;
  impl->max_line_bytes = max_line_bytes;
  boost::system::error_code ec;
  impl->acceptor.open(Protocol(), ec);
  if (!ec) impl->acceptor.bind(Protocol::endpoint(socket_path.string()), ec);
  if (ec) return fail(fmt::format("cannot bind {}: {}", socket_path.string(), ec.message()));
  // The folder is private already; the socket is narrowed as well so that a
  // folder opened up later does not expose it.
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(socket_path.c_str());
    return fail(fmt::format("cannot restrict {}: {}", socket_path.string(), socket_errno_text(err)));
  }
  // Until this call connects are refused, so nobody gets in before the mode has been narrowed
  // above.
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(socket_path.c_str());
    return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), ec.message()));
  }
  asio::post(impl->strand, [impl] { impl->accept_next(); });
  return std::unique_ptr<LineServer>(new LineServer(impl));
}

LineServer::LineServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LineServer::~LineServer() {
  std::unordered_map<std::uint64_t, std::shared_ptr<Impl::Connection>> connections;
  {
    std::unique_lock lock(impl_->mu);
    // Set before waiting, so no new callback can begin and the count can only fall.
    impl_->stopped = true;
    connections.swap(impl_->connections);
    // A callback still running may use what the owner is about to destroy.
    impl_->idle.wait(lock, [&] { return impl_->callbacks_running == 0; });
  }
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& [id, connection] : connections) connection->close();
  ::unlink(impl_->path.c_str());
}

void LineServer::broadcast(const std::string& line) {
  // The pointers are copied under the lock and written to outside it. A connection that closes
  // meanwhile drops the line in its own queue step.
  std::vector<std::shared_ptr<Impl::Connection>> targets;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    for (auto& [id, connection] : impl_->connections) targets.push_back(connection);
  }
  for (auto& connection : targets) connection->write_line_if_room(line);
}

// ---------------------------------------------------------------------------

Result<std::optional<LineClient>> LineClient::try_connect(const std::filesystem::path& socket_path, uid_t peer_uid) {
  // The path is opened as it is, without following a link, and the socket
  // is then reached through that descriptor: what was checked is what is
  // connected to.
  const int path_fd = ::open(socket_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) {
    if (errno == ENOENT) return std::optional<LineClient>();
    return fail(fmt::format("cannot open the socket path {}: {}", socket_path.string(), socket_errno_text(errno)));
  }
  struct stat st {};
  const int stat_rc = ::fstat(path_fd, &st);
  if (stat_rc != 0 || !S_ISSOCK(st.st_mode)) {
    ::close(path_fd);
    if (stat_rc != 0) return fail(fmt::format("cannot read {}: {}", socket_path.string(), socket_errno_text(errno)));
    return fail(fmt::format("refusing to connect: {} is {}, not the program's socket", socket_path.string(),
                            S_ISLNK(st.st_mode) ? "a symbolic link" : "another kind of file"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel resolves this to the file already opened, even if the path has been replaced since.
  // The text is short, such as /proc/self/fd/7, so it fits sun_path however long socket_path is,
  // and the zeroed rest terminates it.
  const std::string via = fmt::format("/proc/self/fd/{}", path_fd);
  std::memcpy(addr.sun_path, via.c_str(), via.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(path_fd);
    return fail(fmt::format("cannot create a socket: {}", socket_errno_text(errno)));
  }
  const int connect_rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const int connect_err = errno;
  ::close(path_fd);
  if (connect_rc != 0) {
    ::close(fd);
    // A socket file left by a copy that has ended.
    if (connect_err == ECONNREFUSED || connect_err == ENOENT) return std::optional<LineClient>();
    return fail(fmt::format("cannot connect to {}: {}", socket_path.string(), socket_errno_text(connect_err)));
  }
  // From here on client owns fd, so the error returns below close it.
  LineClient client(fd);
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(fmt::format("cannot tell who listens on {}: {}", socket_path.string(), socket_errno_text(errno)));
  }
  // For a connecting socket the kernel reports the credentials from the listener's listen call, so
  // the check can only follow the connect; nothing has been sent by then.
  if (cred.uid != peer_uid) {
    return fail(fmt::format("refusing to connect: the process listening on {} runs as user {}, not {}",
                            socket_path.string(), cred.uid, peer_uid));
  }
  return std::optional<LineClient>(std::move(client));
}

Result<LineClient> LineClient::connect(const std::filesystem::path& socket_path) {
  KESTRO_TRY(auto client, try_connect(socket_path));
  if (!client) return fail(fmt::format("nothing listens on {}", socket_path.string()));
  return std::move(*client);
}

LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the data. A newline inside the line would reach the
// server as a line break, giving two lines.
Status LineClient::write_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot send to the running instance: {}", socket_errno_text(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  return ok();
}

void LineClient::shut_down() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// One recv may bring several lines or part of one. The buffer is searched first, so "a\nb\n"
// received at once yields "a" and then "b" without a second recv.
Result<std::optional<std::string>> LineClient::read_line() {
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return std::optional<std::string>(std::move(line));
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot read from the running instance: {}", socket_errno_text(errno)));
    }
    // An unterminated piece left in buffer_ is not returned at the end of the stream.
    if (n == 0) return std::optional<std::string>();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kestro::shell
