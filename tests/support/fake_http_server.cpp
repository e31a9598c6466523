/*
 * Serves scripted HTTP/1.1 replies on a loopback port and records the requests it gets. One thread
 * accepts connections and gives each a thread of its own, where serve() reads a request, records
 * it, asks answer() for the routed reply and writes it, until the connection ends. Gates hold a
 * reply back and ReplyStreams feed its body piece by piece from the test's thread. The server's
 * mutex guards routes, records, connections and the closing flag; the destructor sets that flag,
 * wakes whatever blocks and joins the threads.
 */
#include "tests/support/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestro::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A short write is continued by the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reads from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Reads up to and including `delim`; false on end of stream.
  bool until(std::string_view delim, std::string* out) {
    // Bytes received past the delimiter stay in the buffer for the next read, so a body or a
    // second request that arrives along with a head is not lost.
    for (;;) {
      if (auto pos = buf_.find(delim); pos != std::string::npos) {
        *out = buf_.substr(0, pos + delim.size());
        buf_.erase(0, pos + delim.size());
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool exactly(std::size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  // Adds what one recv gives, up to 16384 bytes. End of stream and errors both come back as false;
  // an interrupted call is repeated.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buf_;
};

// The phrase is for show, as clients go by the number: a 302 goes out as "302 Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// `name` has to be in lower case, since just the header's side is lowered.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

// Reads one request; false when the client closed the connection.
bool read_request(int fd, Reader& reader, RecordedRequest* req) {
  std::string head;
  if (!reader.until("\r\n\r\n", &head)) return false;
  std::string_view rest(head);
  auto line_end = rest.find("\r\n");
  std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the target "/a?x=1" and the
  // path "/a". A line with fewer than two spaces ends the connection.
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->path = req->target.substr(0, req->target.find('?'));
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    // The head still contains the blank line that closes it, and that ends the loop.
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, which RecordedRequest::header relies on when it looks them
    // up.
    req->headers.emplace_back(lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  // Such a client may hold its body back until it sees this interim reply, so it must go out
  // before the body is read.
  if (auto expect = req->header("expect"); expect && lower(*expect) == "100-continue") {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (auto te = req->header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      std::string size_line;
      if (!reader.until("\r\n", &size_line)) return false;
      // The size is hexadecimal and strtoul stops at the first other character: "1a\r\n" gives 26.
      std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
      std::string data;
      // The two extra bytes are the CRLF after the chunk's data. For the zero chunk they are the
      // blank line that ends the body, which must be consumed or it would be taken for the start
      // of the next request.
      if (!reader.exactly(size + 2, &data)) return false;
      if (size == 0) break;
      req->body.append(data, 0, size);
    }
  } else if (auto cl = req->header("content-length")) {
    std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
    if (!reader.exactly(size, &req->body)) return false;
  }
  return true;
}

}  // namespace

int free_port() {
  // Binding to port 0 makes the system pick a port, and getsockname tells which. The socket is
  // closed before the return, so unlike with refused_port() nothing reserves the number.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int refused_port() {
  // Without SO_REUSEADDR no other socket can bind the port while this one
  // holds it, and a socket that never listens refuses every connection.
  static const int port = [] {
    // Runs once per process, so callers share one port. If it throws, the next call tries again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("refused port: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("refused port: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return static_cast<int>(ntohs(addr.sin_port));  // the socket stays open until the process ends
  }();
  return port;
}

std::string refused_url(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(refused_port()) + std::string(path);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  // The first of several headers with the same name is the one returned.
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

void Gate::release() {
  {
    std::lock_guard lock(mu_);
    // A gate stays open once released, so later waits on it return at once.
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_; });
}

bool Gate::wait_unless_hung_up(int fd) {
  std::unique_lock lock(mu_);
  // Wakes every 5 ms to look at the connection, since the condition variable cannot report a
  // client hanging up. An open gate is checked first and wins over a hang-up.
  while (!cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return open_; })) {
    // Just the peer's closing is asked for; unread request bytes do not end the wait.
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  }
  return true;
}

void ReplyStream::send(std::string chunk) {
  {
    std::lock_guard lock(mu_);
    steps_.push_back({Step::Kind::kChunk, std::move(chunk)});
  }
  cv_.notify_all();
}

void ReplyStream::finish() {
  {
    std::lock_guard lock(mu_);
    steps_.push_back({Step::Kind::kFinish, {}});
  }
  cv_.notify_all();
}

void ReplyStream::drop() {
  {
    std::lock_guard lock(mu_);
    steps_.push_back({Step::Kind::kDrop, {}});
  }
  cv_.notify_all();
}

ReplyStream::Step ReplyStream::next() {
  std::unique_lock lock(mu_);
  // Steps come out in the order the test queued them, and this blocks until there is one, so a
  // stream has to end with finish() or drop().
  cv_.wait(lock, [&] { return !steps_.empty(); });
  Step step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::text(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

FakeHttpServer::FakeHttpServer(Listen listen, int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake HTTP server: socket failed");
  // A fixed port may still hold connections of the program that let it go;
  // a port the system picks needs no reuse, and without it a server that
  // only holds its port (kWhenOpened) cannot be handed to another socket.
  if (port != 0) {
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));  // 0: the system picks a free port
  // Bound but not listening, the port is ours and refuses connections.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake HTTP server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, so it is the real port even when the system picked it; url() works
  // before open() has been called.
  port_ = ntohs(addr.sin_port);
  if (listen == Listen::kNow) open();
}

void FakeHttpServer::open() {
  std::lock_guard lock(mu_);
  // Makes a second call harmless, and keeps a server that is closing from starting a new acceptor
  // thread.
  if (acceptor_.joinable() || closing_) return;
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("fake HTTP server: listen failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::shared_ptr<ReplyStream>> streams;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that accept_loop and answer take: from here on they close new
    // connections and release new gates and streams themselves. Shutting a connection down wakes a
    // thread blocked in recv on it.
    closing_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& g : gates_) {
      // The lists hold weak references, so those whose reply is already gone are skipped.
      if (auto s = g.lock()) gates.push_back(std::move(s));
    }
    for (auto& st : streams_) {
      if (auto s = st.lock()) streams.push_back(std::move(s));
    }
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Connection threads waiting in a gate or a stream would otherwise block the joins below.
  for (auto& g : gates) g->release();
  for (auto& s : streams) s->drop();
  // The acceptor goes first because it is what adds to `threads_`; once it has ended, the list can
  // be walked without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection threads start once closing_ is set.
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::route(std::string method, std::string path, FakeResponse response) {
  route(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_) {
    // A route with the same method and path is replaced in its old place, so a test can change an
    // answer while the server runs.
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses) {
  // Shared because answer() copies the handler for each call: the copies must advance one queue,
  // and a mutex cannot be copied.
  auto queue = std::make_shared<std::pair<std::mutex, std::vector<FakeResponse>>>();
  queue->second = std::move(responses);
  route(std::move(method), std::move(path), [queue](const RecordedRequest&) {
    std::lock_guard lock(queue->first);
    if (queue->second.empty()) return FakeResponse::text("no scripted response", 500);
    FakeResponse r = queue->second.front();
    // The last response stays and repeats: with 503 and 200 scripted, the first request gets 503
    // and later ones get 200. An empty script answers 500.
    if (queue->second.size() > 1) queue->second.erase(queue->second.begin());
    return r;
  });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::hang_ups() const {
  std::lock_guard lock(mu_);
  return hang_ups_;
}

void FakeHttpServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(mu_);
  // `n` is the total since the server was created, not the number of new requests from now on.
  arrived_.wait(lock, [&] { return requests_.size() >= n || closing_; });
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept4 returns, so that requests are served while this thread waits for
    // connections.
    std::lock_guard lock(mu_);
    if (fd < 0) {
      if (closing_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The destructor has already gone through `connections_`, so a connection that arrives now is
    // closed here.
    if (closing_) {
      ::close(fd);
      return;
    }
    // A reply's head and body go out as two writes: without this the body
    // would wait for the client's delayed acknowledgement of the head.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Recorded under the same lock as the check of `closing_`, so the destructor finds this
    // connection in the list when it shuts them down.
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

FakeResponse FakeHttpServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : routes_) {
      // The search goes on after a match, so the route added last wins: a "*" route added after a
      // "GET" one for the same path takes its requests.
      if ((r.method == "*" || r.method == request.method) && r.path == request.path) handler = r.handler;
    }
  }
  // The handler is a copy and runs without the lock, so it may block or call back into the server,
  // for instance requests() or route().
  FakeResponse response = handler ? handler(request) : FakeResponse::text("not found", 404);
  std::lock_guard lock(mu_);
  if (response.hold) gates_.push_back(response.hold);
  if (response.stream) streams_.push_back(response.stream);
  // The destructor may have collected its gates and streams while the handler ran. One registered
  // after that would not be woken, and joining this thread would hang.
  if (closing_) {
    if (response.hold) response.hold->release();
    if (response.stream) response.stream->drop();
  }
  return response;
}

void FakeHttpServer::serve(int fd) {
  Reader reader(fd);
  for (;;) {
    RecordedRequest request;
    if (!read_request(fd, reader, &request)) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply is worked out, so wait_for_requests also returns for a request
      // whose reply is held.
      requests_.push_back(request);
    }
    arrived_.notify_all();
    FakeResponse r = answer(request);
    // A hold comes before the other outcomes: a reply that is both held and dropped waits for its
    // gate first.
    if (r.hold && !r.hold->wait_unless_hung_up(fd)) {
      std::lock_guard lock(mu_);
      ++hang_ups_;
      break;
    }
    // The connection closes without a byte of reply.
    if (r.drop == FakeResponse::Drop::kBeforeReply) break;

    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    // A streamed body with a declared Content-Length goes out as it is written.
    const bool chunked = r.stream && !has_header(r.headers, "content-length");
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!r.stream && !has_header(r.headers, "content-length")) {
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    head += "\r\n";
    if (!send_all(fd, head)) break;

    if (r.stream) {
      bool dropped = false;
      for (;;) {
        // Blocks without watching the connection, so a client that has left is noticed when a
        // later send fails.
        ReplyStream::Step step = r.stream->next();
        if (step.kind == ReplyStream::Step::Kind::kDrop) {
          dropped = true;
          break;
        }
        if (step.kind == ReplyStream::Step::Kind::kFinish) {
          // The zero chunk ends a chunked body. With a declared Content-Length nothing marks the
          // end, so the pieces sent must add up to that length.
          if (chunked) send_all(fd, "0\r\n\r\n");
          break;
        }
        if (step.data.empty()) continue;  // an empty chunk would end the body
        if (!chunked) {
          if (!send_all(fd, step.data)) {
            dropped = true;
            break;
          }
          continue;
        }
        char size[32];
        // The chunk size goes out in hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", step.data.size());
        if (!send_all(fd, std::string(size) + step.data + "\r\n")) {
          dropped = true;
          break;
        }
      }
      if (dropped) break;
    } else if (r.drop == FakeResponse::Drop::kMidBody) {
      // The client sees a cut-off body: for 10 bytes without a length header of their own, the
      // head promises 10, 5 are sent and the connection closes.
      send_all(fd, std::string_view(r.body).substr(0, r.body.size() / 2));
      break;
    } else if (request.method != "HEAD") {
      // The reply to HEAD keeps its length header but has no body; a client would read the bytes
      // as the start of the next reply.
      if (!send_all(fd, r.body)) break;
    }
    // Without this header the connection is kept and the loop reads the next request from it.
    if (auto c = request.header("connection"); c && lower(*c) == "close") break;
  }
  {
    std::lock_guard lock(mu_);
    // Removed before the descriptor is closed, because the system may give the number to another
    // socket at once and the destructor would then shut down the wrong one.
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
  }
  ::close(fd);
}

}  // namespace kestro::testing
