// Who holds the listening socket of a loopback port: read from the kernel's
// socket tables (net/tcp and net/tcp6 of the proc file system) and a
// process's open descriptors (<pid>/fd, links "socket:[inode]"). A secret
// meant for one local server is sent only once that server's own process
// is known to hold the port; any other local user may have bound it first.
// Blocking file reads; any thread that may block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::platform {

// The inodes of the sockets in one socket table's text (the format of
// net/tcp and net/tcp6) that listen on `port` at an address a loopback
// connection can reach: a loopback address (127.0.0.0/8, ::1, ::ffff:127.x)
// or the unspecified one (0.0.0.0, ::).
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port);

// Succeeds when process `pid` holds every socket listening on `port` that a
// loopback connection can reach, and there is at least one; fails, saying
// which, when nothing listens there, when a socket there is not among the
// process's descriptors, or when the tables cannot be read.
Status check_loopback_listener(int pid, std::uint16_t port, const std::filesystem::path& proc_root = "/proc");

}  // namespace kestro::platform
