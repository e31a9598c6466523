// The server end of workstation sync: the listener on the sync port and the
// service of each accepted connection (handshake, one sealed request, its
// answer, close). The listener authenticates nobody itself; the handshake
// decides. A change set is merged through cr-sqlite on the runtime's blocking
// pool; nothing else here blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "tcp_sync/frames.h"
#include "tcp_sync/pairing_code.h"
#include "tcp_sync/shared_file.h"
#include "tcp_sync/stream.h"

namespace kestro {
class Runtime;
namespace db {
class DbPool;
}
}  // namespace kestro

namespace kestro::tcp_sync {

inline constexpr std::uint16_t SYNC_PORT = 47321;

// The limits of the service. Each has an environment variable that replaces
// its default (whole numbers; milliseconds for the durations), listed in
// docs/workstation-sync.md.
struct SyncServiceLimits {
  // Connections served at once; a further one is closed as soon as accepted,
  // so no host on the network can hold every file handle.
  std::size_t max_connections = 64;
  // After an accept error the loop waits this long, doubling up to the
  // maximum; the next accepted connection starts again from the first wait.
  Duration accept_backoff_first = std::chrono::milliseconds(100);
  Duration accept_backoff_max = std::chrono::seconds(1);
  // How long the request frame may take to arrive after the handshake.
  Duration request_read_limit = std::chrono::seconds(120);
  // How long one data frame of a shared file may take to be written.
  Duration frame_write_limit = std::chrono::seconds(30);
};

inline constexpr std::string_view kMaxConnectionsVar = "KESTRO_SYNC_MAX_CONNECTIONS";
inline constexpr std::string_view kAcceptBackoffFirstVar = "KESTRO_SYNC_ACCEPT_BACKOFF_MS";
inline constexpr std::string_view kAcceptBackoffMaxVar = "KESTRO_SYNC_ACCEPT_BACKOFF_MAX_MS";
inline constexpr std::string_view kRequestReadLimitVar = "KESTRO_SYNC_REQUEST_TIMEOUT_MS";
inline constexpr std::string_view kFrameWriteLimitVar = "KESTRO_SYNC_FRAME_WRITE_TIMEOUT_MS";

// The defaults, each replaced by its variable when that holds a whole
// number above 0; other values are ignored.
SyncServiceLimits sync_service_limits_from_env();

inline constexpr std::string_view kRequestTimedOut = "sync request timed out";

// What the listener hands to each connection's task.
struct SyncConnection {
  StreamPtr stream;
  std::string peer_address;  // address:port, for log lines only
  SyncKey key{};
  std::string node_id;
  std::shared_ptr<const db::DbPool> pool;
};

// Serves one connection: the handshake under kHandshakeDeadline, one request
// frame read under limits.request_read_limit, then the change set merged and
// answered, or the shared file sent. Every failure is logged as
// "[tcp_sync] Peer {address}: {error}" and nothing more is sent. The stream
// is closed and `finished` runs (on a task thread) when the task ends;
// nothing is read after the request.
void serve_sync_connection(Runtime& runtime, SyncConnection connection, const SyncServiceLimits& limits,
                           std::function<void()> finished);

// One accepted connection, or the accept's error text.
struct Accepted {
  StreamPtr stream;
  std::string peer_address;
};
using AcceptDone = std::function<void(Result<Accepted>)>;
// Where the accept loop takes its connections from: the TCP listener in the
// program, a scripted source in tests. One accept is pending at a time.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  virtual void accept(AcceptDone done) = 0;
};

// Accepts for ever from `source`, handing each connection to `serve` (which
// calls its `finished` once the connection is over) while fewer than
// limits.max_connections are being served, and closing it at once otherwise.
// An accept error is logged ("[tcp_sync] Accept error: {}") and the next
// accept waits on the runtime's scheduler, as limits say. Stops only with the
// runtime.
using ServeConnection = std::function<void(Accepted, std::function<void()> finished)>;
void run_accept_loop(Runtime& runtime, std::shared_ptr<ConnectionSource> source, const SyncServiceLimits& limits,
                     ServeConnection serve);

// Binds 0.0.0.0:`port` (the program passes SYNC_PORT) and serves every
// accepted connection with serve_sync_connection. A failed bind is logged
// with the firewall hint and returns its error; otherwise the listener runs
// until the runtime stops.
Status run_sync_listener(Runtime& runtime, std::string node_id, std::shared_ptr<const db::DbPool> pool,
                         const SyncKey& key, std::uint16_t port, const SyncServiceLimits& limits);

}  // namespace kestro::tcp_sync
