// The line transport of the headless command channel: a Unix-domain socket
// server whose clients send and receive one text line at a time, and a
// blocking client for the other side. Lines carry no newline characters;
// what they mean is the caller's business.
//
// The server accepts only peers running as this user, creates the socket
// with mode 0600 and runs its I/O on the runtime's task threads. Writes to a
// connection keep their order. A line longer than the server's limit
// (kMaxLineBytes unless given) ends that connection.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/runtime.h"

namespace kestro::shell {

inline constexpr std::size_t kMaxLineBytes = 64u << 20;

class LineConnection {
 public:
  virtual ~LineConnection() = default;
  // Queues a line for sending (a newline is added). Never blocks; a line for
  // a closed connection is dropped.
  virtual void write_line(std::string line) = 0;
  // Like write_line, but dropped when the peer is not reading and too much
  // is already queued: for lines that may be lost, such as events.
  virtual void write_line_if_room(std::string line) = 0;
};

class LineServer {
 public:
  // Called once per received line, on a runtime task thread; lines of one
  // connection arrive in order. `connection` may be kept to answer later.
  using OnLine = std::function<void(std::string line, std::shared_ptr<LineConnection> connection)>;
  // Called when a connection sends an over-long line, with the text to
  // send before closing it (the caller decides its form).
  using OnOverflow = std::function<std::string()>;

  // Binds `socket_path` (a stale socket file left there is replaced; the
  // caller holds the instance lock) and starts accepting.
  static Result<std::unique_ptr<LineServer>> start(Runtime& runtime, const std::filesystem::path& socket_path,
                                                   OnLine on_line, OnOverflow on_overflow,
                                                   std::size_t max_line_bytes = kMaxLineBytes);

  // Stops accepting, closes every connection and removes the socket file.
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Sends `line` to every open connection, best effort.
  void broadcast(const std::string& line);

 private:
  struct Impl;
  explicit LineServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A blocking client connection, for `invoke` and for tests.
class LineClient {
 public:
  // Reaches the server at `socket_path` only when that path is a socket
  // itself (a symbolic link planted there is never followed) and the process
  // listening on it runs as `peer_uid` (this user unless a test says
  // otherwise). Nothing (nullopt) when no socket is there or nobody listens
  // on it; an error, before anything is sent, when the path or the peer is
  // not the program's own.
  static Result<std::optional<LineClient>> try_connect(const std::filesystem::path& socket_path,
                                                       uid_t peer_uid = ::geteuid());
  // Like try_connect, failing (with the system's text) when nothing listens.
  static Result<LineClient> connect(const std::filesystem::path& socket_path);

  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;
  ~LineClient();

  Status write_line(const std::string& line);
  // The next line without its newline; nullopt at the end of the stream.
  Result<std::optional<std::string>> read_line();
  // Ends the connection in both directions; a read blocked on another
  // thread returns the end of the stream.
  void shut_down();

 private:
  explicit LineClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kestro::shell
