// A listener in another process: a child forked from the test listens on
// 127.0.0.1 (at a port the system picks), takes its first connection, reads
// it up to the end of a request's headers (or the peer's end) and hands the
// bytes back to the test, then ends. It stands for a server some other local
// user started on a port the program trusts. Header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/support/loopback_listener.h"

namespace kestro::testing {

class ForkedListener {
 public:
  ForkedListener() {
    int ready[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(ready[1], report[1]);  // never returns
    ::close(ready[1]);
    ::close(report[1]);
    report_ = report[0];
    if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~ForkedListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  ForkedListener(const ForkedListener&) = delete;
  ForkedListener& operator=(const ForkedListener&) = delete;

  pid_t pid() const { return pid_; }
  // 0 when the child could not listen.
  int port() const { return port_; }

  // What the first connection brought; waits for one (the test makes its own
  // when the program should have made none).
  std::string first_connection() {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }

  // Connects and sends `text`, so that first_connection has something to
  // report when nothing else came.
  void probe(std::string_view text) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      (void)::write(fd, text.data(), text.size());
      ::shutdown(fd, SHUT_WR);
      char byte;
      (void)::read(fd, &byte, 1);  // until the listener has read it all and closed
    }
    ::close(fd);
  }

 private:
  // In the child: system calls only (the test process has threads).
  [[noreturn]] static void serve(int ready, int report) {
    const LoopbackListener listener = listen_on_loopback(4);
    const int port = listener.fd < 0 ? 0 : listener.port();
    (void)::write(ready, &port, sizeof port);
    const int conn = listener.fd < 0 ? -1 : ::accept(listener.fd, nullptr, nullptr);
    char got[65536];
    std::size_t size = 0;
    while (conn >= 0 && size < sizeof got) {
      const ssize_t n = ::read(conn, got + size, sizeof got - size);
      if (n <= 0) break;
      size += static_cast<std::size_t>(n);
      if (::memmem(got, size, "\r\n\r\n", 4) != nullptr) break;
    }
    (void)::write(report, got, size);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int report_ = -1;
};

}  // namespace kestro::testing
