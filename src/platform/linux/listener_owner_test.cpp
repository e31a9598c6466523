/*
 * Tests the table parser on lines built in memory, and the ownership check on real sockets of two
 * processes and on a small proc tree made in a temporary directory. The helpers write addresses in
 * the machine's own byte order, as the parser reads them. Thus the expected results don't depend
 * on whether the machine is little-endian.
 */
#include "platform/listener_owner.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/forked_listener.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"

namespace kestro::platform {
namespace {

// An address as the kernel's socket tables print it: each 32-bit word as it
// lies in memory, in upper-case hexadecimal.
template <std::size_t N>
std::string table_address(const std::array<unsigned char, N>& bytes) {
  std::string out;
  for (std::size_t at = 0; at < N; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, 4);
    out += fmt::format("{:08X}", word);
  }
  return out;
}

// The fields must keep their places, because the parser takes the address from the second word,
// the state from the fourth and the inode from the tenth. Port 4003 is printed as 0FA3.
std::string table_line(const std::string& address, std::uint16_t port, std::string_view state, int inode) {
  return fmt::format("   0: {}:{:04X} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 0\n",
                     address, port, state, inode);
}

using V4 = std::array<unsigned char, 4>;
using V6 = std::array<unsigned char, 16>;

// Each case is parsed alone, so a failure names its line, and then all lines are parsed as one
// table behind a heading to show that refused lines do not disturb their neighbours.
TEST(LoopbackListener, OnlyListeningSocketsALoopbackConnectionReachesOnThePortCount) {
  const V6 v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const V6 v6_any{};
  const V6 v6_mapped_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const V6 v6_mapped_private{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const V6 v6_public{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* what;
    std::string line;
    bool counted;
  };
  // The inodes differ from case to case, so the final list tells which lines were counted. In the
  // last case the state, port and inode are all valid, which leaves the Z in the address as the
  // only reason to refuse it.
  const Case cases[] = {
      {"127.0.0.1", table_line(table_address(V4{127, 0, 0, 1}), 4003, "0A", 11), true},
      {"127.5.6.7", table_line(table_address(V4{127, 5, 6, 7}), 4003, "0A", 12), true},
      {"0.0.0.0", table_line(table_address(V4{0, 0, 0, 0}), 4003, "0A", 13), true},
      {"::1", table_line(table_address(v6_loopback), 4003, "0A", 14), true},
      {"::", table_line(table_address(v6_any), 4003, "0A", 15), true},
      {"::ffff:127.0.0.1", table_line(table_address(v6_mapped_loopback), 4003, "0A", 16), true},
      {"10.0.0.1", table_line(table_address(V4{10, 0, 0, 1}), 4003, "0A", 21), false},
      {"1.0.0.127 (the bytes the other way round)", table_line(table_address(V4{1, 0, 0, 127}), 4003, "0A", 22), false},
      {"::ffff:10.0.0.1", table_line(table_address(v6_mapped_private), 4003, "0A", 23), false},
      {"2001:db8::1", table_line(table_address(v6_public), 4003, "0A", 24), false},
      {"another port", table_line(table_address(V4{127, 0, 0, 1}), 4004, "0A", 25), false},
      {"an established connection", table_line(table_address(V4{127, 0, 0, 1}), 4003, "01", 26), false},
      {"a short line", "   0: 0100007F:0FA3 00000000:0000 0A\n", false},
      {"an address that is no number", "   0: 0100Z07F:0FA3 00000000:0000 0A 0:0 0:0 0 0 0 27 1\n", false},
  };
  std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::vector<std::uint64_t> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto alone = loopback_listener_inodes(c.line, 4003);
    EXPECT_EQ(alone.size(), c.counted ? 1u : 0u);
    table += c.line;
    // at(0) throws when a line that should count gave nothing, which ends the test here.
    if (c.counted) expected.push_back(alone.at(0));
  }
  EXPECT_EQ(loopback_listener_inodes(table, 4003), expected);
  // The comparison above would still hold if both parses returned the same wrong inodes, so the
  // expected ones are also written out.
  EXPECT_EQ(expected, (std::vector<std::uint64_t>{11, 12, 13, 14, 15, 16}));
}

TEST(LoopbackListener, AProcessOwnsThePortOnlyWhileItHoldsEveryListenerThere) {
  // Another process listens on one port, this process on a second (made
  // after the fork, so the other does not hold it too).
  testing::ForkedListener other;
  ASSERT_GT(other.port(), 0);
  const testing::LoopbackListener own = testing::listen_on_loopback(1);
  ASSERT_GE(own.fd, 0);
  const auto own_port = static_cast<std::uint16_t>(own.port());
  const auto other_port = static_cast<std::uint16_t>(other.port());
  struct Case {
    const char* what;
    int pid;
    std::uint16_t port;
    bool owned;
  };
  // Swapping the two processes and ports shows that the answer depends on the pair: each process
  // passes on its own port and fails on the other's. Process 0 has no directory in proc, so its
  // case fails when the descriptors are listed, although the port does have a listener.
  const Case cases[] = {
      {"this process on its own port", ::getpid(), own_port, true},
      {"the other process on its port", other.pid(), other_port, true},
      {"this process on the other's port", ::getpid(), other_port, false},
      {"the other process on this one's port", other.pid(), own_port, false},
      {"a process that is not there", 0, own_port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status checked = check_loopback_listener(c.pid, c.port);
    EXPECT_EQ(checked.has_value(), c.owned) << (checked ? "" : checked.error().message);
  }
  // Once the port is let go, nothing listens there.
  ::close(own.fd);
  const Status gone = check_loopback_listener(::getpid(), own_port);
  ASSERT_FALSE(gone);
  // The pid and port are those of the first case, which passed. Comparing the message shows that
  // the check failed for want of a listener and not because a table or descriptor could not be
  // read.
  EXPECT_EQ(gone.error().message, fmt::format("nothing listens on loopback port {}", own_port));
}

// Builds up one temporary tree in steps: an empty root fails for lack of an IPv4 table, then a
// table and a process directory are added, and the check can succeed.
TEST(LoopbackListener, UnreadableTablesFailTheCheck) {
  testing::TempDir root;
  EXPECT_FALSE(check_loopback_listener(::getpid(), 4003, root.path()));
  std::filesystem::create_directories(root / "net");
  testing::write_file(root / "net" / "tcp", table_line(table_address(V4{127, 0, 0, 1}), 4003, "0A", 42));
  std::filesystem::create_directories(root / "7" / "fd");
  // The link points at nothing that exists, which is enough because the check reads the link's
  // text and does not follow it. Its inode matches the 42 in the table.
  std::filesystem::create_symlink("socket:[42]", root / "7" / "fd" / "3");
  // No tcp6 table (a machine without IPv6): the IPv4 one decides.
  EXPECT_TRUE(check_loopback_listener(7, 4003, root.path()));
  // The table still lists the listener, but process 8 has no descriptor directory, so the check
  // fails there.
  EXPECT_FALSE(check_loopback_listener(8, 4003, root.path()));
}

}  // namespace
}  // namespace kestro::platform
