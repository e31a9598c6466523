// The loopback diagnostics API: a read-only HTTP endpoint on 127.0.0.1 that
// lets a diagnostic tool on this workstation replay the recorded answers —
// the newest traces, and one trace with its hops and prompt audit — and
// answers a health probe.
//
// One thread of the runtime's blocking pool serves every request in turn for
// the life of the process, and runs the requests' statements itself (never
// on a task thread). Query failures give empty results; nothing is written.
// Only a caller on a 127. address whose request names this server in its
// Host header (or names none) is answered; anyone else gets 403 "Forbidden",
// so a web page whose host name resolves to 127.0.0.1 cannot read traces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "db/pool.h"

namespace kestro::shell {
class AppHandle;
}

namespace kestro::net {
struct ServerRequest;
struct ServerResponse;
}  // namespace kestro::net

namespace kestro::diagnostics {

inline constexpr std::uint16_t kReplayApiPort = 9876;

struct ReplayApiOptions {
  // Tests in one process give 0 (a port the system picks).
  std::uint16_t port = kReplayApiPort;
  // Called with the port bound, once listening.
  std::function<void(std::uint16_t)> on_listening;
};

// Starts serve_replay_api on the runtime's blocking pool with a share of the
// pool; nobody waits for it or stops it.
void start_replay_api(const shell::AppHandle& app);

// The blocking body of the server thread: binds (a failure is one warning,
// then it returns), then serves until the runtime stops.
void serve_replay_api(Runtime& runtime, db::DbPool pool, const ReplayApiOptions& options = {});

// The answer to one request received on `bound_port`.
net::ServerResponse answer_replay_request(const db::DbPool& pool, const net::ServerRequest& request,
                                          std::uint16_t bound_port);

// The list body: the 50 newest traces by start, pretty JSON. Blocking.
std::string list_recent_traces(const db::DbPool& pool);

// The export body of one trace (pretty), or the compact not-found object.
// Blocking.
std::string export_trace(const db::DbPool& pool, std::string_view trace_id);

}  // namespace kestro::diagnostics
