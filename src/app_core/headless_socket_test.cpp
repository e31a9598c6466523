/*
 * Exercises LineServer and LineClient over a real Unix socket in a temporary folder. Each test
 * starts the server with its own line handler, connects clients by path and checks what they read
 * back. Runtime, folder and socket path belong to the fixture, and start has to come before
 * client, which needs a listening socket to connect to.
 */
#include "app_core/headless_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::app {
namespace {
namespace fs = std::filesystem;

class LineServerTest : public ::testing::Test {
 protected:
  void start(LineServer::OnLine on_line) {
    auto server =
        LineServer::start(runtime_, path_, std::move(on_line), [] { return "too long"; }, 4096);
    // A fatal assertion leaves only this helper; the test body goes on, with server_ still null.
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
  // Declared last so that it is destroyed first, before the runtime it was started on and the
  // folder holding its socket.
  std::unique_ptr<LineServer> server_;
};

TEST_F(LineServerTest, EchoesLinesInOrderOnAPrivateSocket) {
  start([](std::string line, std::shared_ptr<LineConnection> c) { c->write_line("re:" + line); });
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = client();
  // All 50 lines are written before the first reply is read, so the order is checked across a
  // backlog.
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
  // 5000 characters exceed the limit of 4096 given in start.
  std::string huge(5000, 'x');
  (void)bad.write_line(huge);  // the server may close before it has read it all
  auto answer = bad.read_line();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(**answer, "too long");
  auto end = bad.read_line();
  // The close may show as a read error or as an empty inner optional; both count as the end.
  EXPECT_TRUE(!end.has_value() || !end->has_value());

  ASSERT_TRUE(good.write_line("still here").has_value());
  auto line = good.read_line();
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ(**line, "still here");
}

TEST_F(LineServerTest, StaleSocketIsReplacedAndRemovedOnStop) {
  testing::write_file(path_, "left behind");
  start([](std::string, std::shared_ptr<LineConnection>) {});
  auto c = client();
  server_.reset();
  EXPECT_FALSE(fs::exists(path_));
  auto end = c.read_line();
  EXPECT_TRUE(!end.has_value() || !end->has_value());
  EXPECT_FALSE(LineClient::connect(path_).has_value());
}

}  // namespace
}  // namespace kestro::app
