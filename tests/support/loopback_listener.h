// A listening TCP socket on 127.0.0.1 at a port the system picks, for tests
// that answer connections themselves (or never do). Header only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestro::testing {

struct LoopbackListener {
  int fd = -1;  // -1 when the socket could not be made to listen
  sockaddr_in address{};
  int port() const { return ntohs(address.sin_port); }
};

// Listening with `backlog` places in its accept queue; the caller closes fd.
inline LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  out.address.sin_family = AF_INET;
  out.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&out.address), sizeof out.address) != 0 ||
      ::listen(out.fd, backlog) != 0) {
    out.fd = -1;
    return out;
  }
  socklen_t size = sizeof out.address;
  ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&out.address), &size);
  return out;
}

}  // namespace kestro::testing
