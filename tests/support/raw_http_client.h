// A client that sends an HTTP request byte for byte as the test writes it
// (any target, any head, none of a library's mending) to a port on
// 127.0.0.1, optionally from a chosen local address, and reads the answer
// until the server closes the connection. Header only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace kestro::testing {

// A connected socket (-1 on failure); the caller closes it.
inline int connect_loopback(int port, std::optional<std::string> from = std::nullopt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from->c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes`; false when the connection broke.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes (or resets) the connection.
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

struct RawAnswer {
  std::string raw;  // "" when the connection failed or nothing came back
  int status() const {
    const auto space = raw.find(' ');
    return space == std::string::npos ? 0 : std::atoi(raw.c_str() + space + 1);
  }
  std::string body() const {
    const auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
  }
  // The value of the first header of that name, or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const auto line_end = head.find("\r\n", at + 2);
      const std::string line =
          head.substr(at + 2, line_end == std::string::npos ? std::string::npos : line_end - at - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos && ascii::equals_ignoring_case(line.substr(0, colon), name)) {
        return line.substr(line.find_first_not_of(' ', colon + 1));
      }
    }
    return std::nullopt;
  }
};

// One exchange: `request` as written, then the whole answer.
inline RawAnswer raw_exchange(int port, std::string_view request, std::optional<std::string> from = std::nullopt) {
  const int fd = connect_loopback(port, std::move(from));
  if (fd < 0) return {};
  RawAnswer answer;
  if (send_all(fd, request)) answer.raw = read_to_end(fd);
  ::close(fd);
  return answer;
}

// A GET of `target` with the given extra header lines (each ending "\r\n").
inline std::string get_request(std::string_view target, std::string_view headers = "",
                               std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

}  // namespace kestro::testing
