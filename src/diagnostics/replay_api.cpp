/*
 * Answers HTTP requests on the loopback interface with JSON read from the trace tables. A
 * background job binds the server, reports its port and passes each request to one answering
 * function, which checks the caller before it picks a body by the request target. The list and
 * export bodies share a query helper that turns a failed query into no rows, and the observability
 * converters give those rows their JSON shape.
 */
#include "diagnostics/replay_api.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json/value.h"
#include "base/log.h"
#include "net/http_server.h"
#include "observability/trace_rows.h"
#include "shell/app_handle.h"

namespace kestro::diagnostics {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::diagnostics";
constexpr std::string_view kBindHost = "127.0.0.1";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kHealthTarget = "/health";
constexpr std::string_view kListTarget = "/v1/diagnostics/traces";
// The closing slash keeps this prefix apart from kListTarget: in "/v1/diagnostics/traces" the
// character after "trace" is "s", so a list request cannot match it.
constexpr std::string_view kExportPrefix = "/v1/diagnostics/trace/";
constexpr std::string_view kHealthBody = R"({"status":"ok"})";

bool is_loopback_peer(const std::optional<std::string>& peer) { return peer && peer->starts_with("127."); }

// A request that names a host names this server: the address it is bound to
// or localhost, with the bound port. A page on another name that resolves to
// 127.0.0.1 sends its own name here.
bool names_this_server(const net::ServerRequest& request, std::uint16_t bound_port) {
  const auto host = request.header("Host");
  if (!host) return true;
  const std::string port = ":" + std::to_string(bound_port);
  // Letter case is ignored, but the port must be there and equal: with port 9876, "LocalHost:9876"
  // passes while "localhost" and "localhost:9877" do not.
  const std::string name = ascii::to_lower(*host);
  return name == std::string(kBindHost) + port || name == "localhost" + port;
}

net::ServerResponse refusal() { return net::ServerResponse{.status = 403, .body = "Forbidden"}; }

std::string unmatched_body() {
  json::Value body;
  body.member("endpoints") =
      json::Array{"GET /health", "GET /v1/diagnostics/traces", "GET /v1/diagnostics/trace/{trace_id}"};
  body.member("error") = "Not Found";
  return body.dump();
}

// Every row of `sql` bound to `args`; no rows when the statement fails.
template <class... Args>
std::vector<db::Row> rows_or_none(const db::DbPool& pool, std::string_view sql, const Args&... args) {
  auto connection = pool.acquire();
  if (!connection) return {};
  auto rows = (*connection)->query(sql, args...);
  return rows ? std::move(*rows) : std::vector<db::Row>();
}

void serve_bound(net::HttpServer& server, const db::DbPool& pool) {
  const std::uint16_t port = server.port();
  // The handler refers to the caller's pool, which works because serve() blocks here while that
  // pool is alive. The port comes from the server, so the Host check also holds when the system
  // picked the port.
  server.serve([&pool, port](const net::ServerRequest& request) { return answer_replay_request(pool, request, port); });
}

}  // namespace

void start_replay_api(const shell::AppHandle& app) {
  Runtime& runtime = app.runtime();
  db::DbPool pool = *app.state().get<db::DbPool>();
  // The job owns its copy of the pool but only refers to the runtime, which must outlive it.
  runtime.post_blocking([&runtime, pool] { serve_replay_api(runtime, pool); });
}

void serve_replay_api(Runtime& runtime, db::DbPool pool, const ReplayApiOptions& options) {
  const std::string bind_address = std::string(kBindHost) + ":" + std::to_string(options.port);
  auto server = net::HttpServer::bind(runtime, kBindHost, options.port);
  if (!server) {
    log::warn(kLogTarget, "[diagnostics] Failed to bind {} — {}", bind_address, server.error().message);
    return;
  }
  log::info(kLogTarget, "[diagnostics] Replay API listening on http://{}:{}", kBindHost, (*server)->port());
  // Runs on this thread before serving starts, so the callback has to return before a request is
  // answered.
  if (options.on_listening) options.on_listening((*server)->port());
  serve_bound(**server, pool);
}

net::ServerResponse answer_replay_request(const db::DbPool& pool, const net::ServerRequest& request,
                                          std::uint16_t bound_port) {
  if (!is_loopback_peer(request.peer_address) || !names_this_server(request, bound_port)) return refusal();
  const std::string_view target = request.target;
  std::string body;
  if (target == kHealthTarget) {
    body = kHealthBody;
  } else if (target == kListTarget) {
    body = list_recent_traces(pool);
  } else if (target.starts_with(kExportPrefix)) {
    // The rest of the target is the id as sent, with no percent-decoding and no query string split
    // off: "abc%20d" is looked up with those seven characters.
    body = export_trace(pool, target.substr(kExportPrefix.size()));
  } else {
    body = unmatched_body();
  }
  return net::ServerResponse{.status = 200, .content_type = std::string(kJsonType), .body = std::move(body)};
}

// In SQLite, ORDER BY started_at here means the alias, so rows sort by the datetime() text in
// whole seconds; traces begun in the same second have no fixed order.
constexpr std::string_view kRecentTracesSql =
    "SELECT trace_id, session_id, intent, model_id, status,\n"
    "                datetime(started_at) as started_at,\n"
    "                datetime(completed_at) as completed_at,\n"
    "                total_ms\n"
    "         FROM traces\n"
    "         ORDER BY started_at DESC\n"
    "         LIMIT 50";

std::string list_recent_traces(const db::DbPool& pool) {
  const auto rows = rows_or_none(pool, kRecentTracesSql);
  return json::Value(json::Array(observability::trace_summary_from_row(rows))).dump_pretty();
}

constexpr std::string_view kExportTraceSql =
    "SELECT trace_id, session_id, intent, model_id, status,\n"
    "                datetime(started_at) as started_at,\n"
    "                datetime(completed_at) as completed_at,\n"
    "                total_ms, input_tokens, output_tokens\n"
    "         FROM traces WHERE trace_id = ?1";
constexpr std::string_view kExportHopsSql =
    "SELECT hop_seq, hop_type, payload, elapsed_ms, datetime(created_at) as created_at\n"
    "         FROM trace_hops WHERE trace_id = ?1 ORDER BY hop_seq ASC";
constexpr std::string_view kExportAuditSql =
    "SELECT role, content_hash, token_count, rag_chunk_ids, datetime(created_at) as created_at\n"
    "         FROM prompt_audit WHERE trace_id = ?1 ORDER BY created_at ASC";

std::string export_trace(const db::DbPool& pool, std::string_view trace_id) {
  const auto trace = rows_or_none(pool, kExportTraceSql, trace_id);
  // An unknown id, a failed query and a pool without a connection all end here, and the hop and
  // audit queries are then not run.
  if (trace.empty()) {
    json::Value missing;
    missing.member("error") = "trace not found";
    missing.member("trace_id") = trace_id;
    return missing.dump();
  }
  json::Value out;
  out.member("trace") = observability::trace_export_from_row(trace.front());
  out.member("hops") = json::Array(observability::trace_hop_from_row(rows_or_none(pool, kExportHopsSql, trace_id)));
  out.member("audit") =
      json::Array(observability::prompt_audit_from_row(rows_or_none(pool, kExportAuditSql, trace_id)));
  return out.dump_pretty();
}

}  // namespace kestro::diagnostics
