// A scripted HTTP/1.1 server on a free 127.0.0.1 port for tests. The test
// routes method and path to a response (or a handler) and reads back every
// request received. Nothing here waits on real time: a held reply waits for
// the test to release its Gate, a streamed body sends each chunk when the
// test writes it, and a drop closes the connection. A server made closed
// holds its port but refuses every connection until the test opens it, as a
// companion that is still starting does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestro::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A loopback port free when asked, for a program told where to listen.
// Another program may take it once it is let go: an address that must
// refuse connections is refused_url()'s.
int free_port();

// A loopback port this process holds bound and never listens on, for as
// long as it runs: connecting to it is refused, and no other program can
// take it (unlike a port found free and let go). "http://127.0.0.1:<port>"
// followed by `path`.
int refused_port();
std::string refused_url(std::string_view path = "");

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  HeaderList headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// Holds a reply until released. Closing the server releases it too.
class Gate {
 public:
  void release();
  // Blocks until released; the server's connection thread calls it.
  void wait();
  // The same, but gives false as soon as the client of connection `fd` has
  // closed its side (looked at every few milliseconds).
  bool wait_unless_hung_up(int fd);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A response body that the test writes piece by piece, sent with chunked
// transfer encoding: each send() goes out as one chunk. When the response's
// headers declare a Content-Length, the pieces go out as they are instead.
class ReplyStream {
 public:
  void send(std::string chunk);
  void finish();  // the terminating chunk: the body is complete
  void drop();    // closes the connection in the middle of the body

  // The server's side: the next step, waiting for the test.
  struct Step {
    enum class Kind { kChunk, kFinish, kDrop } kind;
    std::string data;
  };
  Step next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
};

struct FakeResponse {
  enum class Drop { kNone, kBeforeReply, kMidBody };

  int status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<Gate> hold;           // reply only once released
  std::shared_ptr<ReplyStream> stream;  // body written by the test
  Drop drop = Drop::kNone;

  static FakeResponse json(std::string body, int status = 200);
  static FakeResponse text(std::string body, int status = 200);
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  enum class Listen { kNow, kWhenOpened };

  // On a free port, or on `port` when it is not 0 (a program told where to
  // listen).
  explicit FakeHttpServer(Listen listen = Listen::kNow, int port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Starts accepting connections on a server made with kWhenOpened (once).
  void open();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Answers `method` (or "*" for any) on `path` (query ignored). A later
  // route for the same method and path replaces the earlier one. Requests
  // that match no route get 404.
  void route(std::string method, std::string path, FakeResponse response);
  void route(std::string method, std::string path, Handler handler);
  // Serves the responses in order; the last one repeats.
  void route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses);

  std::vector<RecordedRequest> requests() const;
  // How many clients closed their connection while their reply was held.
  std::size_t hang_ups() const;
  // Blocks until at least `n` requests have arrived.
  void wait_for_requests(std::size_t n) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  void accept_loop();
  void serve(int fd);
  FakeResponse answer(const RecordedRequest& request);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::size_t hang_ups_ = 0;
  std::vector<int> connections_;
  std::vector<std::weak_ptr<Gate>> gates_;
  std::vector<std::weak_ptr<ReplyStream>> streams_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kestro::testing
