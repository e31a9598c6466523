/*
 * Decides whether a process holds the listening sockets on a loopback port by joining two views in
 * the proc file system. The socket tables give the inodes of the listeners, and the links in the
 * process's descriptor directory give the inodes it holds. The check passes only when there is at
 * least one listener and the process holds them all. Parsing a table works on text alone, while
 * reading files is left to the check.
 */
#include "platform/listener_owner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd_io.h"
#include "platform/linux/proc_words.h"

namespace kestro::platform {
namespace {

// A socket table holds a line of about 150 bytes per socket of the whole
// network namespace; a busy machine has tens of thousands.
constexpr std::size_t kSocketTableLimit = 64 << 20;
constexpr std::string_view kListenState = "0A";

template <class T>
std::optional<T> parse_hex(std::string_view text) {
  T value = 0;
  // The whole text must be hexadecimal digits that fit T: as a 16-bit value "0FA3" gives 4003,
  // while "0FA3x", "10000" and an empty text give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The address column's bytes: the kernel prints each 32-bit word of the
// address as it lies in memory, so copying the word back restores the
// address in network order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
  // Eight digits make an IPv4 address and 32 an IPv6 one, so a result has 4 or 16 bytes, the sizes
  // loopback_reachable relies on.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    auto word = parse_hex<std::uint32_t>(hex.substr(at, 8));
    if (!word) return std::nullopt;
    std::array<unsigned char, 4> part{};
    std::memcpy(part.data(), &*word, part.size());
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

bool loopback_reachable(const std::vector<unsigned char>& a) {
  const auto zero = [&a](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                       [](unsigned char b) { return b == 0; });
  };
  if (a.size() == 4) return a[0] == 127 || zero(0, 4);
  if (zero(0, 15)) return a[15] == 0 || a[15] == 1;                      // :: and ::1
  return zero(0, 10) && a[10] == 0xff && a[11] == 0xff && a[12] == 127;  // ::ffff:127.x.x.x
}

}  // namespace

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    // The line is taken off before any check, so that each `continue` below still moves forward. A
    // last line without a line feed empties the table.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    const auto words = split_blanks(line);
    // This also drops the heading line, whose fourth word is "st". Ten words are needed because
    // the inode is read from words[9].
    if (words.size() < 10 || words[3] != kListenState) continue;
    const std::string_view local = words[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    const auto listen_port = parse_hex<std::uint16_t>(local.substr(colon + 1));
    const auto address = address_bytes(local.substr(0, colon));
    // The inode is parsed straight into a new last element, which is popped again if any part of
    // the line fails to match.
    const auto inode = std::from_chars(words[9].data(), words[9].data() + words[9].size(), inodes.emplace_back());
    if (inode.ec != std::errc() || !listen_port || *listen_port != port || !address || !loopback_reachable(*address)) {
      inodes.pop_back();
    }
  }
  return inodes;
}

// The tables are read before the descriptors, so a listener that the process closes in between is
// no longer found among the held ones and the check fails.
Status check_loopback_listener(int pid, std::uint16_t port, const std::filesystem::path& proc_root) {
  std::vector<std::uint64_t> listeners;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = read_file_no_follow(proc_root / table, kSocketTableLimit);
    // A machine without IPv6 has no tcp6 table.
    if (!text && std::string_view(table) == "net/tcp6" && !std::filesystem::exists(proc_root / table)) continue;
    if (!text) return fail(fmt::format("the socket table {} cannot be read: {}", table, text.error().message));
    const auto found = loopback_listener_inodes(*text, port);
    listeners.insert(listeners.end(), found.begin(), found.end());
  }
  if (listeners.empty()) return fail(fmt::format("nothing listens on loopback port {}", port));
  const std::filesystem::path fds = proc_root / std::to_string(pid) / "fd";
  std::error_code ec;
  std::vector<std::uint64_t> held;
  // The error_code forms keep the walk from throwing. If the directory cannot be opened, the loop
  // is skipped and `ec` is reported after it, which is why errors from single links are cleared
  // inside.
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // The descriptor may have closed since the listing: it holds nothing then.
    if (ec) {
      ec.clear();
      continue;
    }
    constexpr std::string_view kPrefix = "socket:[";
    // At least one character must stand between prefix and bracket: "socket:[42]" passes with 11
    // characters, "socket:[]" with 9 does not.
    if (target.size() <= kPrefix.size() + 1 || target.compare(0, kPrefix.size(), kPrefix) != 0 ||
        target.back() != ']') {
      continue;
    }
    std::uint64_t inode = 0;
    const char* first = target.data() + kPrefix.size();
    const char* last = target.data() + target.size() - 1;
    if (auto [p, e] = std::from_chars(first, last, inode); e == std::errc() && p == last) held.push_back(inode);
  }
  if (ec) return fail(fmt::format("the descriptors of process {} cannot be read: {}", pid, ec.message()));
  // One listener held elsewhere is enough to fail: with listeners 11 and 12 and held inodes 11 and
  // 30, the check stops at 12.
  for (std::uint64_t inode : listeners) {
    if (std::find(held.begin(), held.end(), inode) == held.end()) {
      return fail(fmt::format("a socket listening on loopback port {} is not held by process {}", port, pid));
    }
  }
  return ok();
}

}  // namespace kestro::platform
