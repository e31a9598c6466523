/*
 * Runs real servers on loopback sockets and checks what a client gets back over TCP. In each test
 * serve() occupies a blocking-pool thread while the test thread sends raw requests, so whatever
 * both touch is atomic or held under a mutex. The fixture tests end serving through close(); the
 * other two end it through the runtime's stop and through an answer marked last. No test advances
 * the manual clock, so the idle timeout plays no part in the results.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/raw_http_client.h"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::get_request;
using testing::raw_exchange;

// A server on a free loopback port, serving on the runtime's blocking pool
// with a manual clock; it answers every request with what it received.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = HttpServer::bind(runtime_, "127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message;
    server_ = std::move(*bound);
    ASSERT_TRUE(runtime_.post_blocking([this] {
      server_->serve([this](const ServerRequest& request) {
        // Runs on the pool thread while seen() copies from the test thread. The push comes before
        // the answer is written, so a client that has its answer will find its request in seen().
        std::lock_guard lock(mu_);
        seen_.push_back(request);
        // 201 differs from ServerResponse's default of 200, so a match shows that the handler's
        // own status reached the client.
        return ServerResponse{.status = 201, .content_type = "application/x-test", .body = "target=" + request.target};
      });
      done_ = true;
    }));
  }
  // close() wakes a blocked accept, but serve() returns later on its own thread. The wait keeps
  // server_, mu_ and seen_ alive until that thread has finished with them.
  void TearDown() override {
    if (server_) server_->close();
    EXPECT_TRUE(eventually([&] { return done_.load(); }));
  }
  std::vector<ServerRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int port() const { return server_->port(); }

  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .scheduler = &clock_}};
  // Declared after runtime_ so that it is destroyed first: the server's destructor still uses the
  // runtime's shutdown token.
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::vector<ServerRequest> seen_;
  std::atomic<bool> done_ = false;
};

TEST_F(ServerFixture, HandsOverTheRawTargetThePeerAndTheHeadersAndClosesAfterOneAnswer) {
  const std::string body(100 * 1024, 'b');
  const auto answer = raw_exchange(port(),
                                   "POST /v1/a%20b/../c?x=1&y=%2F HTTP/1.1\r\nHost: Example:1\r\nX-Two: 2\r\n"
                                   "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.status(), 201);
  EXPECT_EQ(answer.body(), "target=/v1/a%20b/../c?x=1&y=%2F");
  EXPECT_EQ(answer.header("Content-Type"), "application/x-test");
  EXPECT_EQ(answer.header("Connection"), "close");
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].peer_address, "127.0.0.1");
  EXPECT_EQ(requests[0].header("host"), "Example:1");
  EXPECT_EQ(requests[0].header("x-two"), "2");
  EXPECT_EQ(requests[0].header("x-three"), std::nullopt);
}

// What breaks a limit is left unanswered; what keeps within it is answered.
TEST_F(ServerFixture, HeadAndBodyLimits) {
  struct Case {
    const char* what;
    std::string request;
    bool answered;
  };
  const auto with_body = [](std::size_t size) {
    return "PUT /b HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
  };
  // The head limit is 8192 bytes. The first pad line takes 7 + 8000 + 2 = 8009, leaving 183 for
  // the rest of the head, while 9 KiB is 9216 and over by itself. The body cases sit on the
  // boundary: 1048576 passes, 1048577 does not.
  const Case cases[] = {
      {"head just under 8 KiB", get_request("/h", "X-Pad: " + std::string(8000, 'p') + "\r\n"), true},
      {"9 KiB head", get_request("/h", "X-Pad: " + std::string(9 * 1024, 'p') + "\r\n"), false},
      {"9 KiB target", get_request("/" + std::string(9 * 1024, 't')), false},
      {"1 MiB body", with_body(1024 * 1024), true},
      {"body over 1 MiB", with_body(1024 * 1024 + 1), false},
      {"not HTTP", "HELLO\r\n\r\n", false},
  };
  // All cases share one server, so the 1 MiB body being answered after two refusals also shows
  // that a refused connection does not end serve().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = raw_exchange(port(), c.request);
    EXPECT_EQ(answer.status() == 201, c.answered) << answer.raw.substr(0, 80);
  }
  // Only the two answered cases reached the handler; the others failed while being read.
  EXPECT_EQ(seen().size(), 2u);
}

TEST(HttpServer, BindReportsTheSystemsErrorAndTheRuntimesStopEndsServing) {
  ManualClock clock;
  std::atomic<bool> done = false;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .scheduler = &clock});
    auto first = HttpServer::bind(runtime, "127.0.0.1", 0);
    ASSERT_TRUE(first) << first.error().message;
    // The first listener still holds this port, and on Linux reuse_address does not let two
    // sockets listen on the same one.
    auto second = HttpServer::bind(runtime, "127.0.0.1", (*first)->port());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Address already in use");
    EXPECT_FALSE(HttpServer::bind(runtime, "not an address", 0));

    // Shared with the task, which keeps the server alive after this scope's own pointer is gone.
    // Nothing calls close() here.
    std::shared_ptr<HttpServer> server = std::move(*first);
    ASSERT_TRUE(runtime.post_blocking([server, &done] {
      server->serve([](const ServerRequest&) { return ServerResponse{}; });
      done = true;
    }));
    EXPECT_EQ(raw_exchange(server->port(), get_request("/")).status(), 200);
  }  // the runtime's destruction waits for serve to return
  EXPECT_TRUE(done);
}

TEST(HttpServer, AnAnswerMarkedLastEndsServingOnceWritten) {
  ManualClock clock;
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .scheduler = &clock});
  auto bound = HttpServer::bind(runtime, "127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().message;
  std::shared_ptr<HttpServer> server = std::move(*bound);
  std::atomic<bool> done = false;
  ASSERT_TRUE(runtime.post_blocking([server, &done] {
    server->serve([](const ServerRequest& request) {
      return ServerResponse{.body = request.target, .last = request.target == "/end"};
    });
    done = true;
  }));
  EXPECT_EQ(raw_exchange(server->port(), get_request("/more")).body(), "/more");
  EXPECT_FALSE(done);
  EXPECT_EQ(raw_exchange(server->port(), get_request("/end")).body(), "/end");
  // The client can have the whole answer before serve() returns and done is set, hence the wait.
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace kestro::net
