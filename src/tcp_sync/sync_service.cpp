/*
 * Listens for peers and serves one request on each accepted connection. The accept loop passes a
 * connection to the serve callback together with a function that gives its slot back, and goes on
 * accepting without waiting for it. A served connection runs the handshake, reads one sealed frame
 * and then either applies a change set or sends a file; these steps must run in that order, as the
 * later ones use the channel the handshake made. Success and failure both finish in
 * ServeState::end, which closes the stream and frees the slot.
 */
#include "tcp_sync/sync_service.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "crsql/change_tracking.h"
#include "peer_sync/sync_reply.h"
#include "peer_sync/sync_request.h"
#include "tcp_sync/deadline.h"
#include "tcp_sync/handshake.h"
#include "tcp_sync/tcp_stream_asio.h"

namespace kestro::tcp_sync {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kServiceLogTarget = "tcp_sync";

// A whole number above 0 from the variable `name`, if it holds one.
std::optional<long long> positive_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  long long n = 0;
  // The whole text must be a number in range: "250" gives 250, while "250ms", "+250", "0", "-5"
  // and an overflowing value give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

// Leaves `into` as it was when the variable is unset or unusable, so the default survives.
void env_duration(std::string_view name, Duration& into) {
  if (auto ms = positive_env(name)) into = std::chrono::milliseconds(*ms);
}

// One connection's task: what the listener handed over, and the channel once
// the handshake made it. Every callback that may outlive a step holds it.
struct ServeState {
  // The limits are copied, so the caller's object may go away; the runtime is held by reference
  // and must outlive the connection.
  ServeState(Runtime& rt, SyncConnection c, const SyncServiceLimits& l, std::function<void()> f)
      : runtime(rt), conn(std::move(c)), limits(l), finished(std::move(f)) {}
  Runtime& runtime;
  SyncConnection conn;
  SyncServiceLimits limits;
  std::function<void()> finished;
  std::shared_ptr<SecureChannel> channel;

  void end(const Status& outcome) {
    if (!outcome) log::warn(kServiceLogTarget, "[tcp_sync] Peer {}: {}", conn.peer_address, outcome.error().message);
    conn.stream->close();
    // Emptying `finished` before the call lets it run at most once. A second run would lower the
    // accept loop's unsigned count twice for one connection.
    if (auto f = std::exchange(finished, nullptr)) f();
  }
};
using ServeStatePtr = std::shared_ptr<ServeState>;

// Applies the changes on the blocking pool, since that is database work, then replies with the
// applied and total counts. If applying fails, the connection is closed without a reply.
void answer_change_set(const ServeStatePtr& st, json::Array changes) {
  log::info(kServiceLogTarget, "[tcp_sync] Received {} changes from {}", changes.size(), st->channel->peer_node_id);
  st->runtime.spawn_blocking(
      [st, changes = std::move(changes)]() -> Result<crsql::AppliedChanges> {
        return crsql::apply_changes(*st->conn.pool, changes);
      },
      [st](Result<crsql::AppliedChanges> applied) {
        if (!applied) return st->end(fail(applied.error()));
        log::info(kServiceLogTarget, "[tcp_sync] Applied {} changes from {}", applied->applied,
                  st->channel->peer_node_id);
        const std::string reply = peer_sync::reply_to_change_set(applied->applied, applied->total);
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
        write_sealed_frame(st->conn.stream, *st->channel, bytes, [st](Status wrote) { st->end(wrote); });
      });
}

void serve_request(const ServeStatePtr& st, const Bytes& frame) {
  auto request = peer_sync::read_request(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!request) return st->end(fail("deserialise request: " + request.error().message));
  // A request that is not a change set is taken to be a file request; std::get would throw for a
  // third alternative, so a new request kind needs its own branch here.
  if (auto* sync = std::get_if<peer_sync::SyncRequest>(&*request)) {
    return answer_change_set(st, std::move(sync->changes));
  }
  SharedFileRequest file{st->conn.stream, st->channel, st->conn.pool, st->conn.node_id,
                         std::get<peer_sync::FileRequest>(*request).source_path};
  serve_shared_file(st->runtime, std::move(file), st->limits.frame_write_limit,
                    [st](Status served) { st->end(served); });
}

// Needs `channel` to be set. The deadline keeps a peer that completes the handshake and then stays
// silent from holding a connection slot indefinitely.
void read_request_frame(const ServeStatePtr& st) {
  race_deadline<Result<Bytes>>(
      st->runtime, st->conn.stream, st->limits.request_read_limit, kRequestTimedOut,
      [st](FrameDone done) {
        read_sealed_frame(st->conn.stream, *st->channel,
                          [st, done = std::move(done)](Result<Bytes> frame) { done(std::move(frame)); });
      },
      [st](Result<Bytes> frame) {
        if (!frame) return st->end(fail(frame.error()));
        serve_request(st, *frame);
      });
}

// The accept loop's state. Accepts complete one at a time, so only the count
// of connections being served is shared with other threads.
struct AcceptLoop : std::enable_shared_from_this<AcceptLoop> {
  AcceptLoop(Runtime& rt, std::shared_ptr<ConnectionSource> s, const SyncServiceLimits& l, ServeConnection sv)
      : runtime(rt), source(std::move(s)), limits(l), serve(std::move(sv)), next_wait(l.accept_backoff_first) {}
  Runtime& runtime;
  std::shared_ptr<ConnectionSource> source;
  SyncServiceLimits limits;
  ServeConnection serve;
  Duration next_wait;
  std::atomic<std::size_t> active{0};

  void next() {
    // The callback's reference keeps the loop alive between accepts, as run_accept_loop keeps none
    // of its own.
    source->accept([self = shared_from_this()](Result<Accepted> accepted) { self->on_accept(std::move(accepted)); });
  }

  void on_accept(Result<Accepted> accepted) {
    if (!accepted) {
      log::warn(kServiceLogTarget, "[tcp_sync] Accept error: {}", accepted.error().message);
      // This failure waits the current time and the next one twice as long, up to the maximum.
      // With a first wait of 100 ms and a maximum of 1000, the waits are 100, 200, 400, 800, 1000
      // and then 1000 again.
      const Duration wait = next_wait;
      next_wait = std::min(next_wait * 2, limits.accept_backoff_max);
      runtime.call_after(wait, [self = shared_from_this()] { self->next(); });
      return;
    }
    // An accepted connection ends the run of failures, even if it is turned away below.
    next_wait = limits.accept_backoff_first;
    // fetch_add returns the count before this connection: with a limit of 2, the values 0 and 1
    // are served, while 2 is undone and the stream closed without a reply. Counting before `serve`
    // matters because the connection may finish before that call returns.
    if (active.fetch_add(1) >= limits.max_connections) {
      active.fetch_sub(1);
      accepted->stream->close();
    } else {
      // The slot is given back through this function, so `serve` must see that it runs exactly
      // once per connection.
      serve(std::move(*accepted), [self = shared_from_this()] { self->active.fetch_sub(1); });
    }
    next();
  }
};

class TcpConnectionSource final : public ConnectionSource {
 public:
  explicit TcpConnectionSource(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  void accept(AcceptDone done) override {
    acceptor_.async_accept([done = std::move(done)](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return done(fail(ec.message()));
      boost::system::error_code unknown;
      // The peer may already be gone, in which case no address can be read. The error-code
      // overload avoids an exception, and the connection is still handed on as "unknown". The
      // address has to be taken before the socket is moved away.
      const auto peer = socket.remote_endpoint(unknown);
      std::string address = unknown ? "unknown" : fmt::format("{}:{}", peer.address().to_string(), peer.port());
      done(Accepted{make_tcp_stream(std::move(socket)), std::move(address)});
    });
  }

 private:
  tcp::acceptor acceptor_;
};

}  // namespace

// Each limit is read independently, so one bad value leaves its own default in place and does not
// affect the others.
SyncServiceLimits sync_service_limits_from_env() {
  SyncServiceLimits limits;
  if (auto n = positive_env(kMaxConnectionsVar)) limits.max_connections = static_cast<std::size_t>(*n);
  env_duration(kAcceptBackoffFirstVar, limits.accept_backoff_first);
  env_duration(kAcceptBackoffMaxVar, limits.accept_backoff_max);
  env_duration(kRequestReadLimitVar, limits.request_read_limit);
  env_duration(kFrameWriteLimitVar, limits.frame_write_limit);
  return limits;
}

void serve_sync_connection(Runtime& runtime, SyncConnection connection, const SyncServiceLimits& limits,
                           std::function<void()> finished) {
  auto st = std::make_shared<ServeState>(runtime, std::move(connection), limits, std::move(finished));
  run_handshake_with_deadline(
      runtime, st->conn.stream, kHandshakeDeadline,
      [st](HandshakeDone done) { server_handshake(st->conn.stream, st->conn.key, st->conn.node_id, std::move(done)); },
      [st](Result<SecureChannel> channel) {
        if (!channel) return st->end(fail(channel.error()));
        // Shared because a file transfer holds the channel in its own request. It must be set
        // before read_request_frame, which dereferences it.
        st->channel = std::make_shared<SecureChannel>(std::move(*channel));
        read_request_frame(st);
      });
}

void run_accept_loop(Runtime& runtime, std::shared_ptr<ConnectionSource> source, const SyncServiceLimits& limits,
                     ServeConnection serve) {
  std::make_shared<AcceptLoop>(runtime, std::move(source), limits, std::move(serve))->next();
}

// Binds synchronously, so a port that cannot be used is reported to the caller. Success means that
// listening has begun; connections are served later on the runtime, which must outlive the loop.
Status run_sync_listener(Runtime& runtime, std::string node_id, std::shared_ptr<const db::DbPool> pool,
                         const SyncKey& key, std::uint16_t port, const SyncServiceLimits& limits) {
  // Every IPv4 interface, no socket option of our own, the system's backlog.
  tcp::acceptor acceptor(io_context(runtime));
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  boost::system::error_code ec;
  // Later steps are skipped once one has failed, so `ec` still holds the first error when it is
  // logged.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(kServiceLogTarget,
               "[tcp_sync] Failed to bind port {}: {} (check firewall — incoming sync from peers will not work)", port,
               ec.message());
    return fail(ec.message());
  }
  log::info(kServiceLogTarget, "[tcp_sync] Listening on port {}", port);
  // The serve function runs once per connection, so it copies the key, node id and pool pointer
  // into each one and moves only what belongs to that connection.
  run_accept_loop(
      runtime, std::make_shared<TcpConnectionSource>(std::move(acceptor)), limits,
      [&runtime, node_id = std::move(node_id), pool = std::move(pool), key, limits](Accepted accepted,
                                                                                    std::function<void()> finished) {
        serve_sync_connection(
            runtime, SyncConnection{std::move(accepted.stream), std::move(accepted.peer_address), key, node_id, pool},
            limits, std::move(finished));
      });
  return ok();
}

}  // namespace kestro::tcp_sync
