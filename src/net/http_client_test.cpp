/*
 * Runs HttpClient against scripted servers on loopback and checks both ends: the Result the caller
 * gets and the requests the server recorded. A test sets up routes, sends through fetch() or
 * send(), and carries what callbacks deliver on the network thread back to the test thread through
 * a std::promise or an Inbox. Time-outs under test run on a ManualClock, so advancing it replaces
 * real waiting. Servers and clocks are declared before the clients that use them, so they outlive
 * those clients. Callbacks often capture locals by reference, so the result has to be taken before
 * those locals go out of scope.
 */
#include "net/http_client.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_http_server.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::Gate;
using kestro::testing::ReplyStream;

// With position 0, rfind can match only at the very start, so the rest of the string is not
// searched. An empty prefix matches every string.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Collects what a callback on the network thread hands over, for the test
// thread to take one at a time.
template <class T>
class Inbox {
 public:
  void put(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    // The inner block has already released the mutex, so a woken take() does not run straight into
    // a lock still held here.
    cv_.notify_all();
  }
  // Blocks until an item is there and hands items out in the order they were put. There is no time
  // limit: a chunk that never comes keeps the test waiting.
  T take() {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before sleeping, so an item put before take() was
    // called is found without a notification, and a spurious wake-up goes back to waiting.
    cv_.wait(lock, [&] { return !items_.empty(); });
    // The value is moved out first because pop_front destroys the element and returns nothing.
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  // Guards items_, which the network thread fills and the test thread empties.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsStatusHeadersAndBody) {
  FakeHttpServer server;
  FakeResponse created = FakeResponse::json(R"({"id":7})", 201);
  // Set in mixed case here and asked for as "x-trace" below, while Content-Type is asked for in
  // mixed case: the lookup must ignore case both ways.
  created.headers.emplace_back("X-Trace", "abc");
  server.route("POST", "/api/items", created);
  server.route("GET", "/down", FakeResponse::text("busy", 503));
  HttpClient client;

  // The query stays in the request's target but takes no part in choosing the route, which is
  // registered as plain /api/items.
  HttpRequest req = post_json(server.url("/api/items?x=1"), R"({"name":"a"})");
  req.headers.emplace_back("x-kestro-local", "secret-value");
  auto r = client.fetch(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"id":7})");
  EXPECT_EQ(r->header("x-trace"), "abc");
  EXPECT_EQ(r->header("Content-Type"), "application/json");

  // An error status is an answer, not a failure.
  auto down = client.fetch(get(server.url("/down")));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_FALSE(down->success());
  // No route has this path; the server's own 404 must arrive as a response too.
  auto missing = client.fetch(get(server.url("/nowhere")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // fetch() blocks until its answer is in, so the three requests were made one after another and
  // can be checked by index.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/items?x=1");
  EXPECT_EQ(seen[0].path, "/api/items");
  EXPECT_EQ(seen[0].body, R"({"name":"a"})");
  // The test never sets this header; it comes from post_json.
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-kestro-local"), "secret-value");
  EXPECT_EQ(seen[1].method, "GET");
}

TEST(HttpClient, TimeOutFiresOnTheManualClockWhileTheServerHoldsTheReply) {
  FakeHttpServer server;
  auto gate = std::make_shared<Gate>();
  FakeResponse held = FakeResponse::text("late");
  // The server takes the request but keeps its reply back until the gate is released, so only the
  // time-out can end the transfer.
  held.hold = gate;
  server.route("GET", "/slow", held);
  ManualClock clock;
  // The options hold a plain pointer to the clock, so the clock must live longer than the client.
  HttpClient client({.scheduler = &clock});

  std::promise<Result<HttpResponse>> done;
  client.send(get(server.url("/slow"), 10s), [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });
  auto result = done.get_future();
  // Once the server has the request the connection stands, so what runs out below is the
  // whole-request limit and not a failure to connect.
  server.wait_for_requests(1);
  clock.advance(9s);
  // A poll that does not wait: future_status::timeout here means "no result yet" at 9 of the 10
  // seconds. The next advance reaches exactly 10 seconds, and that must be enough to fire the
  // timer.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  Result<HttpResponse> r = result.get();
  ASSERT_FALSE(r);
  // Only the start is compared, because details may follow the fixed text.
  EXPECT_TRUE(starts_with(r.error().message, kTimedOut)) << r.error().message;
  EXPECT_TRUE(r.error().transient());
  EXPECT_EQ(clock.pending_timers(), 0u);
  gate->release();

  // A request that finishes in time leaves no timer behind.
  server.route("GET", "/fast", FakeResponse::text("ok"));
  // Nobody advances the clock during this fetch, so its 10 seconds cannot run out. The timer count
  // afterwards shows that finishing removed the timer.
  auto fast = client.fetch(get(server.url("/fast"), 10s));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "ok");
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(HttpClient, StreamedBodyArrivesChunkByChunk) {
  FakeHttpServer server;
  auto stream = std::make_shared<ReplyStream>();
  FakeResponse streamed;
  streamed.headers.emplace_back("Content-Type", "application/x-ndjson");
  streamed.stream = stream;
  server.route("POST", "/api/chat", streamed);
  HttpClient client;

  Inbox<std::string> chunks;
  HttpRequest req = post_json(server.url("/api/chat"), "{}");
  // Written on the network thread without a lock. Reading it after the future is ready is sound,
  // because setting the promise orders the earlier writes before the read.
  int status_seen = 0;
  req.on_chunk = [&](const HttpResponse& head, std::string_view chunk) {
    status_seen = head.status;
    // The view is copied into a string because the test thread reads it after the callback has
    // returned.
    chunks.put(std::string(chunk));
    return true;
  };
  std::promise<Result<HttpResponse>> done;
  client.send(req, [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });

  // The first piece is taken before the second is sent. This proves that pieces arrive while the
  // reply is still open, and keeps the two from being merged into one chunk.
  stream->send("{\"token\":\"Hel\"}\n");
  EXPECT_EQ(chunks.take(), "{\"token\":\"Hel\"}\n");
  stream->send("{\"token\":\"lo\"}\n");
  EXPECT_EQ(chunks.take(), "{\"token\":\"lo\"}\n");
  stream->finish();
  Result<HttpResponse> r = done.get_future().get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(status_seen, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->header("content-type"), "application/x-ndjson");
}

TEST(HttpClient, DroppedAndRefusedConnectionsAreErrorValues) {
  FakeHttpServer server;
  FakeResponse before;
  before.drop = FakeResponse::Drop::kBeforeReply;
  server.route("GET", "/drop", before);
  FakeResponse mid = FakeResponse::text(std::string(4096, 'x'));
  // The connection breaks inside a 4096-byte body, so the status and part of the body may already
  // be in; the request must fail all the same rather than return a short body.
  mid.drop = FakeResponse::Drop::kMidBody;
  server.route("GET", "/half", mid);
  auto stream = std::make_shared<ReplyStream>();
  FakeResponse streamed;
  streamed.stream = stream;
  server.route("GET", "/stream", streamed);
  HttpClient client;

  for (const char* path : {"/drop", "/half"}) {
    auto r = client.fetch(get(server.url(path), 30s));
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().transient()) << r.error().message;
  }

  HttpRequest req = get(server.url("/stream"));
  Inbox<std::string> chunks;
  req.on_chunk = [&](const HttpResponse&, std::string_view c) {
    chunks.put(std::string(c));
    return true;
  };
  std::promise<Result<HttpResponse>> done;
  client.send(req, [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });
  stream->send("partial");
  // Waiting for the piece makes sure the drop comes after data was delivered: chunks already
  // handed over do not turn a broken stream into a success.
  EXPECT_EQ(chunks.take(), "partial");
  stream->drop();
  auto r = done.get_future().get();
  ASSERT_FALSE(r);

  int closed_port;
  {
    FakeHttpServer gone;
    // The port is noted while the server lives; the end of the block destroys it and leaves a port
    // where nothing listens.
    closed_port = gone.port();
  }
  auto refused = client.fetch(get("http://127.0.0.1:" + std::to_string(closed_port) + "/", 30s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().transient());
}

TEST(HttpClient, FailureKindsTellNoConnectionTimeOutAndOtherApart) {
  FakeHttpServer server;
  auto gate = std::make_shared<Gate>();
  FakeResponse held = FakeResponse::text("late");
  held.hold = gate;
  server.route("GET", "/held", held);
  FakeResponse half = FakeResponse::text(std::string(4096, 'x'));
  half.drop = FakeResponse::Drop::kMidBody;
  server.route("GET", "/half", half);
  // Never opened in this test, so connecting to its URL is refused.
  FakeHttpServer closed(FakeHttpServer::Listen::kWhenOpened);

  // A listener whose one-place accept queue is full: further connections
  // get no answer at all, so only the connect time-out ends them.
  const testing::LoopbackListener listener = testing::listen_on_loopback(0);
  ASSERT_GE(listener.fd, 0);
  const int full = listener.fd;
  sockaddr_in addr = listener.address;
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this connection without anyone calling accept, and it then occupies the
  // queue. It has to stay open until the end, or the queue would have room again and the connect
  // time-out would have nothing to end.
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ManualClock clock;
  HttpClient client({.scheduler = &clock});
  auto send = [&](HttpRequest request) {
    // The promise is shared for two reasons: std::function needs a callable that can be copied,
    // which a std::promise cannot be, and the promise must outlive this helper, since the callback
    // runs later.
    auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
    client.send(std::move(request), [promise](Result<HttpResponse> r) { promise->set_value(std::move(r)); });
    return promise->get_future();
  };

  auto refused = client.fetch(get(closed.url("/"), 30s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure_kind(refused.error()), FailureKind::kConnectFailed) << refused.error().message;

  // sin_port is in network byte order, so ntohs is needed to get the number for the URL.
  HttpRequest unanswered = get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 60s);
  unanswered.connect_timeout = 5s;
  auto no_answer = send(unanswered);
  // Uses up the 5-second connect limit with 55 of the 60 seconds of the whole-request limit left,
  // so the failure can only be the connect time-out.
  clock.advance(5s);
  auto connect_timeout = no_answer.get();
  ASSERT_FALSE(connect_timeout);
  EXPECT_EQ(connect_timeout.error().message, kConnectTimedOut);
  EXPECT_EQ(failure_kind(connect_timeout.error()), FailureKind::kConnectFailed);

  HttpRequest slow = get(server.url("/held"), 10s);
  slow.connect_timeout = 5s;
  auto late = send(slow);
  // The connection must stand before the clock moves. The 10-second advance also passes the
  // 5-second connect limit, which must no longer count, so the kind is kTimedOut and not
  // kConnectFailed.
  server.wait_for_requests(1);
  clock.advance(10s);
  auto timed_out = late.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(failure_kind(timed_out.error()), FailureKind::kTimedOut);

  auto cut = client.fetch(get(server.url("/half"), 30s));
  ASSERT_FALSE(cut);
  EXPECT_EQ(failure_kind(cut.error()), FailureKind::kOther) << cut.error().message;
  HttpRequest cancelled = get(server.url("/held"));
  // The token is cancelled before the request starts. With no time-out set and the reply held
  // back, only the cancellation can make fetch() return.
  cancelled.cancel.cancel();
  auto c = client.fetch(cancelled);
  ASSERT_FALSE(c);
  EXPECT_EQ(failure_kind(c.error()), FailureKind::kOther);
  // An error the client did not make has no special kind and falls back to kOther.
  EXPECT_EQ(failure_kind(Error("any text")), FailureKind::kOther);

  gate->release();
  ::close(queued);
  ::close(full);
}

TEST(HttpClient, BodyPastItsLimitFailsTheRequestCollectedOrStreamed) {
  FakeHttpServer server;
  constexpr std::size_t kLimit = 64 * 1024;
  // 4 MiB, 64 times the limit; the same route serves the unlimited request further down.
  server.route("GET", "/big", FakeResponse::text(std::string(4 * 1024 * 1024, 'b')));
  server.route("GET", "/exact", FakeResponse::text(std::string(kLimit, 'e')));
  auto endless = std::make_shared<ReplyStream>();
  FakeResponse streamed;
  streamed.stream = endless;
  server.route("GET", "/endless", streamed);
  HttpClient client;

  HttpRequest big = get(server.url("/big"), 30s);
  big.max_body_bytes = kLimit;
  auto too_long = client.fetch(big);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(failure_kind(too_long.error()), FailureKind::kBodyTooLong);
  EXPECT_EQ(too_long.error().message, "reply body too long: more than 65536 bytes");
  // Not transient, unlike a dropped connection: asking again would bring the same long body.
  EXPECT_FALSE(too_long.error().transient());

  // A body of exactly the limit is whole; no limit takes any length.
  HttpRequest exact = get(server.url("/exact"), 30s);
  // Pins the boundary: 65536 bytes against a limit of 65536 pass, since only going past the limit
  // fails.
  exact.max_body_bytes = kLimit;
  auto whole = client.fetch(exact);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body.size(), kLimit);
  auto unbounded = client.fetch(get(server.url("/big"), 30s));
  ASSERT_TRUE(unbounded) << unbounded.error().message;
  EXPECT_EQ(unbounded->body.size(), 4u * 1024 * 1024);

  // Streamed: the receiver never sees a byte past the limit, and the request
  // ends as soon as the limit is passed, while the server would go on forever.
  HttpRequest stream = get(server.url("/endless"));
  stream.max_body_bytes = kLimit;
  std::size_t received = 0;
  stream.on_chunk = [&](const HttpResponse&, std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  std::promise<Result<HttpResponse>> done;
  client.send(stream, [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });
  auto result = done.get_future();
  // Four pieces of 16 KiB make exactly 65536 bytes, which is still allowed; the fifth brings the
  // total to 81920 and passes the limit. The stream is never finished and the request has no
  // time-out, so the limit alone ends it.
  const std::string piece(16 * 1024, 's');
  for (int i = 0; i < 5; ++i) endless->send(piece);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_kind(r.error()), FailureKind::kBodyTooLong) << r.error().message;
  // An upper bound, not an exact count: how much of the data around the limit is handed over
  // before the failure is left open.
  EXPECT_LE(received, kLimit);
  endless->drop();
}

TEST(HttpClient, AdmitAddressSeesEveryConnectionRedirectsIncludedAndRefusesBeforeConnecting) {
  FakeHttpServer target;
  target.route("GET", "/page", FakeResponse::text("page"));
  FakeHttpServer admitted;
  FakeResponse moved = FakeResponse::text("", 302);
  moved.headers.emplace_back("Location", target.url("/page"));
  admitted.route("GET", "/moved", moved);
  admitted.route("GET", "/here", FakeResponse::text("here"));
  HttpClient client({.user_agent = ""});

  std::vector<std::string> asked;
  // Takes the request by value and returns it with a callback that refuses everything while noting
  // what it was asked. The callback refers to locals of the test, which fetch() keeps valid by
  // blocking.
  auto only_admitted_port = [&](HttpRequest r) {
    r.direct = true;
    r.admit_address = [&](std::string_view address, int port) -> Status {
      EXPECT_EQ(port, target.port());
      asked.emplace_back(address);
      return fail(fmt::format("refused {}", address));
    };
    return r;
  };
  // Refused: the error is the one admit_address gave, and nothing reached the server.
  auto refused = client.fetch(only_admitted_port(get(target.url("/page"), 30s)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure_kind(refused.error()), FailureKind::kAddressRefused);
  EXPECT_EQ(refused.error().message, "refused 127.0.0.1");
  // One entry means one question for one connection: the refused address is not tried again.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(target.requests().empty());

  // A name the request resolves itself reaches admit_address as its address;
  // a redirect's new connection is asked about again.
  std::size_t admitted_calls = 0;
  HttpRequest via_name = get("http://pages.test:" + std::to_string(admitted.port()) + "/moved", 30s);
  via_name.direct = true;
  // The entry is tied to host and port, so it answers for pages.test at this port only. No
  // resolver needs to know the name.
  via_name.resolve.push_back("pages.test:" + std::to_string(admitted.port()) + ":127.0.0.1");
  via_name.admit_address = [&](std::string_view address, int port) -> Status {
    // The increment stands first in the condition, so refused calls are counted too. Call 1 is the
    // named host and passes; call 2 is the redirect to the target's port and is refused, which
    // gives the count of 2 below.
    if (++admitted_calls == 1 && address == "127.0.0.1" && port == admitted.port()) return ok();
    return fail("second connection refused");
  };
  auto redirected = client.fetch(via_name);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message, "second connection refused");
  EXPECT_EQ(admitted_calls, 2u);
  EXPECT_EQ(admitted.requests().size(), 1u);
  EXPECT_TRUE(target.requests().empty());

  // An admitted request goes through; an empty client User-Agent sends none.
  HttpRequest here = get(admitted.url("/here"), 30s);
  here.admit_address = [](std::string_view, int) -> Status { return ok(); };
  auto fine = client.fetch(here);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->body, "here");
  // back() is the latest request, the one for /here, sent by the client built with an empty
  // user_agent.
  EXPECT_FALSE(admitted.requests().back().header("user-agent"));
}

TEST(HttpClient, KeyedRequestsFollowNoRedirectToAnotherOrigin) {
  FakeHttpServer elsewhere;
  elsewhere.route("POST", "/catch", FakeResponse::json("{}"));
  FakeHttpServer origin;
  origin.route("POST", "/same", FakeResponse::json(R"({"ok":true})"));
  struct Case {
    int status;
    std::string location;
    bool same_origin_only;
    std::string want_error;  // empty: the redirect is followed
  };
  const std::vector<Case> cases = {
      {302, elsewhere.url("/catch"), true,
       "redirect to another server refused: 302 Found to 127.0.0.1:" + std::to_string(elsewhere.port())},
      {307, elsewhere.url("/catch"), true,
       "redirect to another server refused: 307 Temporary Redirect to 127.0.0.1:" + std::to_string(elsewhere.port())},
      // Another host name for the same address is another origin too.
      {307, "http://localhost:" + std::to_string(elsewhere.port()) + "/catch", true,
       "redirect to another server refused: 307 Temporary Redirect to localhost:" + std::to_string(elsewhere.port())},
      {307, origin.url("/same"), true, ""},
      {307, elsewhere.url("/catch"), false, ""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    FakeResponse moved = FakeResponse::text("", c.status);
    moved.headers.emplace_back("Location", c.location);
    // Registered again on each pass, so that /moved answers with the status and location of the
    // current case.
    origin.route("POST", "/moved", moved);
    // Comparing with the count before this case, rather than with zero, keeps the check
    // independent of the order of the cases.
    const std::size_t caught_before = elsewhere.requests().size();
    HttpRequest request = post_json(origin.url("/moved"), R"({"prompt":"canary-prompt"})", 30s);
    request.headers.emplace_back("x-api-key", "canary-key");
    request.same_origin_redirects_only = c.same_origin_only;
    auto reply = client.fetch(request);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.want_error);
      EXPECT_EQ(elsewhere.requests().size(), caught_before);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
  }
  // Only the request that was allowed to leave its origin reached the other server.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
}

TEST(HttpClient, ClientMayBeDestroyedInsideItsOwnCallback) {
  FakeHttpServer server;
  server.route("GET", "/x", FakeResponse::text("ok"));
  // The callback holds its own share of the holder, so the unique_ptr it resets stays valid while
  // the client inside is destroyed.
  auto holder = std::make_shared<std::unique_ptr<HttpClient>>(std::make_unique<HttpClient>());
  std::promise<int> status;
  (*holder)->send(get(server.url("/x")), [holder, &status](Result<HttpResponse> r) {
    // Destroys the client on its own network thread, where waiting for that thread to end would
    // never return. The callback still uses its captures and r afterwards, so these must survive
    // the client. Setting the promise last proves the destructor came back.
    holder->reset();
    status.set_value(r ? r->status : -1);
  });
  EXPECT_EQ(status.get_future().get(), 200);
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a phrase gives the bare number, with no trailing blank; status_with_reason
  // fills the same gap with a placeholder.
  EXPECT_EQ(status_text(299), "299");
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(reason_phrase(404), "Not Found");
}

TEST(HttpClient, CancellationReceiverStopAndClientShutdownEndRequests) {
  FakeHttpServer server;
  auto gate = std::make_shared<Gate>();
  FakeResponse held = FakeResponse::text("late");
  held.hold = gate;
  server.route("GET", "/held", held);
  auto stream = std::make_shared<ReplyStream>();
  FakeResponse streamed;
  streamed.stream = stream;
  server.route("GET", "/stream", streamed);

  {
    HttpClient client;
    HttpRequest req = get(server.url("/held"));
    std::promise<Result<HttpResponse>> done;
    client.send(req, [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });
    server.wait_for_requests(1);
    // send() was given a copy of req, yet cancelling the token in the local one ends the running
    // request: copies of a token share their state.
    req.cancel.cancel();
    auto r = done.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kRequestCancelled);

    HttpRequest stop = get(server.url("/stream"));
    // Refuses the first chunk, so one piece is enough to end a stream that is never finished.
    stop.on_chunk = [](const HttpResponse&, std::string_view) { return false; };
    std::promise<Result<HttpResponse>> stopped;
    client.send(stop, [&](Result<HttpResponse> r2) { stopped.set_value(std::move(r2)); });
    stream->send("first");
    auto s = stopped.get_future().get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, kStoppedByReceiver);
  }

  // Declared outside the block because the client's destructor ends the request, and the callback
  // then sets this promise.
  std::promise<Result<HttpResponse>> orphan;
  {
    HttpClient client;
    client.send(get(server.url("/held")), [&](Result<HttpResponse> r) { orphan.set_value(std::move(r)); });
    // The server counts across both clients: /held and /stream from the first block, then this
    // /held, make 3. Waiting for it makes sure the request is running when the client is
    // destroyed.
    server.wait_for_requests(3);
  }
  auto o = orphan.get_future().get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, kClientClosed);
  gate->release();
}

TEST(HttpClient, MultipartUploadCarriesTextAndFileParts) {
  FakeHttpServer server;
  server.route("POST", "/upload", FakeResponse::json("{}"));
  kestro::testing::TempDir dir;
  // The length is given because the data has a zero byte after its four letters; without it the
  // string would end there, at 4 bytes instead of 7.
  kestro::testing::write_file(dir / "backup.ktro", std::string("KTRO\0\1\2", 7));
  HttpClient client;

  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/upload");
  req.multipart.push_back(
      {.name = "metadata", .data = R"({"name":"backup.ktro"})", .content_type = "application/json"});
  req.multipart.push_back({.name = "file",
                           .file = dir / "backup.ktro",
                           .filename = "backup.ktro",
                           .content_type = "application/octet-stream"});
  auto r = client.fetch(req);
  ASSERT_TRUE(r) << r.error().message;

  auto seen = server.requests().at(0);
  auto type = seen.header("content-type").value_or("");
  ASSERT_TRUE(starts_with(type, "multipart/form-data; boundary=")) << type;
  // Everything after the first '=' is the boundary, which the client chooses, so the expected
  // delimiters are built from it.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string& body = seen.body;
  EXPECT_NE(body.find("--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\""), std::string::npos);
  EXPECT_NE(body.find("{\"name\":\"backup.ktro\"}"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"backup.ktro\""), std::string::npos);
  // Searches for all 7 bytes, zero byte included, so a file cut short at the zero would be
  // noticed.
  EXPECT_NE(body.find(std::string("KTRO\0\1\2", 7)), std::string::npos);
  // The closing delimiter has two more dashes after the boundary; without it a receiver could not
  // tell that the last part is complete.
  EXPECT_NE(body.find("--" + boundary + "--"), std::string::npos);

  // A missing upload file is an error value before anything is sent.
  req.multipart[1].file = dir / "missing.ktro";
  auto missing = client.fetch(req);
  EXPECT_FALSE(missing);
  // Still the one request of the successful upload: the failed one did not reach the server, not
  // even with its text part.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kestro::net
