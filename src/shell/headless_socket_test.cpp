/*
 * Tests the line server and client over real sockets in a temporary folder. The fixture starts a
 * server with a 4096-byte line limit on one path and connects blocking clients to it. RawListener
 * is a bare listening socket that never answers, used where a test has to see whether a connection
 * arrived or what a dead listener leaves behind.
 */
#include "shell/headless_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::shell {
namespace {
namespace fs = std::filesystem;

class LineServerTest : public ::testing::Test {
 protected:
  void start(LineServer::OnLine on_line) {
    auto server = LineServer::start(
        runtime_, path_, std::move(on_line), [] { return "too long"; }, 4096);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
  }
  LineClient client() {
    auto c = LineClient::connect(path_);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  testing::TempDir dir_;
  fs::path path_ = dir_ / "s.sock";
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  // Declared last so that it is destroyed first, while the runtime its handlers run on and the
  // folder still exist.
  std::unique_ptr<LineServer> server_;
};

TEST_F(LineServerTest, EchoesLinesInOrderOnAPrivateSocket) {
  start([](std::string line, std::shared_ptr<LineConnection> c) { c->write_line("re:" + line); });
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = client();
  // All 50 lines go out before the first answer is read, so the order is checked across lines
  // waiting together.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.write_line("l" + std::to_string(i)).has_value());
  for (int i = 0; i < 50; ++i) {
    auto line = c.read_line();
    ASSERT_TRUE(line.has_value() && line->has_value());
    EXPECT_EQ(**line, "re:l" + std::to_string(i));
  }
}

TEST_F(LineServerTest, OverlongLineIsAnsweredAndClosesOnlyThatConnection) {
  start([](std::string line, std::shared_ptr<LineConnection> c) { c->write_line(line); });
  auto bad = client();
  auto good = client();
  // With its newline this is 5001 bytes; the server gives up once 4097 are buffered without a
  // newline.
  std::string huge(5000, 'x');
  (void)bad.write_line(huge);  // the server may close before it has read it all
  auto answer = bad.read_line();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(**answer, "too long");
  auto end = bad.read_line();
  // Closing with unread input can reset the connection, so a read error counts as an end as well.
  EXPECT_TRUE(!end.has_value() || !end->has_value());

  ASSERT_TRUE(good.write_line("still here").has_value());
  auto line = good.read_line();
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ(**line, "still here");
}

TEST_F(LineServerTest, StaleSocketIsReplacedAndRemovedOnStop) {
  // A plain file serves here as the leftover, since start unlinks whatever file has that name.
  testing::write_file(path_, "left behind");
  start([](std::string, std::shared_ptr<LineConnection>) {});
  auto c = client();
  server_.reset();
  EXPECT_FALSE(fs::exists(path_));
  auto end = c.read_line();
  EXPECT_TRUE(!end.has_value() || !end->has_value());
  EXPECT_FALSE(LineClient::connect(path_).has_value());
}

// A listening socket of the test's own, to see whether anyone connected.
class RawListener {
 public:
  // Non-blocking, so that accept in someone_connected returns at once when nobody is waiting. A
  // connect succeeds as soon as the listener has room in its backlog, without an accept.
  explicit RawListener(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~RawListener() { ::close(fd_); }
  // Whether a connection is waiting to be accepted.
  bool someone_connected() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
};

TEST_F(LineServerTest, ClientReachesOnlyItsOwnUsersSocketAndNeverFollowsALink) {
  RawListener other(dir_ / "other.sock");
  const fs::path link = dir_ / "link.sock";
  fs::create_symlink(dir_ / "other.sock", link);
  const fs::path plain = dir_ / "plain-file";
  testing::write_file(plain, "");
  RawListener mine(path_);

  struct Case {
    fs::path path;
    uid_t peer_uid;
    std::string refusal;  // empty: connects
  };
  // The third case asks for a user the listener does not have. Its refusal comes after connecting,
  // unlike the first two, which stop at the file type.
  const Case cases[] = {
      {link, ::geteuid(), "is a symbolic link, not the program's socket"},
      {plain, ::geteuid(), "is another kind of file, not the program's socket"},
      {path_, ::geteuid() + 1, "runs as user " + std::to_string(::geteuid()) + ", not"},
      {path_, ::geteuid(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto client = LineClient::try_connect(c.path, c.peer_uid);
    if (c.refusal.empty()) {
      ASSERT_TRUE(client.has_value() && client->has_value()) << (client ? "" : client.error().message);
      continue;
    }
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().message.find("refusing to connect"), std::string::npos) << client.error().message;
    EXPECT_NE(client.error().message.find(c.refusal), std::string::npos) << client.error().message;
  }
  EXPECT_FALSE(other.someone_connected()) << "nothing reached the socket behind the link";
  EXPECT_TRUE(mine.someone_connected());
}

TEST_F(LineServerTest, NoSocketOrNobodyListeningIsNothingToConnectTo) {
  auto missing = LineClient::try_connect(dir_ / "missing.sock");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  { RawListener gone(path_); }  // the socket file stays, nobody listens
  // The bound file survives the closed listener, so connect gets ECONNREFUSED, which try_connect
  // reports as nothing there.
  auto stale = LineClient::try_connect(path_);
  ASSERT_TRUE(stale.has_value()) << stale.error().message;
  EXPECT_FALSE(stale->has_value());
}

}  // namespace
}  // namespace kestro::shell
