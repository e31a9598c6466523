/*
 * Writes trace completions, hops and prompt digests to the database without reporting failure. The
 * three blocking writers take a connection from the pool, return quietly if there is none, and
 * discard the result of their statement. record_thought_hop makes the JSON text once, emits an
 * event parsed from it, then hands the text to a blocking task that calls write_trace_hop.
 */
#include "observability/traces.h"

#include <utility>

#include "base/blake3.h"
#include "base/json/record.h"
#include "shell/app_handle.h"

namespace kestro::observability {
namespace {

constexpr std::string_view kAuditEnabledValue = "true";

}  // namespace

// The parameters are numbered in the order of execute's arguments, so trace_id comes last as ?4
// although complete_trace takes it first.
constexpr std::string_view kCompleteTraceSql =
    "UPDATE traces\n"
    "         SET status = ?1, completed_at = CURRENT_TIMESTAMP,\n"
    "             total_ms = ?2, output_tokens = ?3\n"
    "         WHERE trace_id = ?4";

void complete_trace(const db::DbPool& pool, std::string_view trace_id, std::string_view status, std::int64_t total_ms,
                    std::int64_t output_tokens) {
  auto connection = pool.acquire();
  if (!connection) return;
  (void)(*connection)->execute(kCompleteTraceSql, status, total_ms, output_tokens, trace_id);
}

// The key is spelled out here, so it must change together with kAuditEnabledKey.
constexpr std::string_view kAuditSwitchSql = "SELECT value FROM observability_config WHERE key = 'audit_enabled'";
constexpr std::string_view kInsertAuditSql =
    "INSERT INTO prompt_audit (trace_id, role, content_hash, token_count, rag_chunk_ids)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)";

void audit_prompt(const db::DbPool& pool, std::string_view trace_id, std::string_view role, std::string_view content,
                  std::optional<std::int64_t> token_count,
                  const std::optional<std::vector<std::int64_t>>& rag_chunk_ids) {
  auto connection = pool.acquire();
  if (!connection) return;
  // No row, or a failed read, leaves auditing on; only a stored value other
  // than exactly "true" turns it off.
  if (auto row = (*connection)->query_one(kAuditSwitchSql); row && *row) {
    auto value = (*row)->optional_text("value");
    // Once a row is found the test is strict: an unreadable value, NULL, "TRUE" or "1" returns
    // before the insert.
    if (!value || !*value || **value != kAuditEnabledValue) return;
  }
  std::optional<std::string> ids;
  if (rag_chunk_ids) ids = json::write(*rag_chunk_ids);
  (void)(*connection)->execute(kInsertAuditSql, trace_id, role, blake3_hex(content), token_count, ids);
}

// elapsed_ms is not set here; a hop's time is stored inside its payload.
constexpr std::string_view kInsertHopSql =
    "INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload)\n"
    "             VALUES (?1, ?2, ?3, ?4)";

void write_trace_hop(const db::DbPool& pool, std::string_view trace_id, std::int32_t hop_seq, std::string_view hop_type,
                     std::string_view payload) {
  auto connection = pool.acquire();
  if (!connection) return;
  (void)(*connection)->execute(kInsertHopSql, trace_id, static_cast<std::int64_t>(hop_seq), hop_type, payload);
}

// Tasks may run side by side, so rows can land out of call order; hop_seq carries the sequence.
void record_thought_hop(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool, std::string trace_id,
                        std::int32_t hop_seq, ThoughtHop hop) {
  std::string payload = thought_hop_json(hop);
  // The event carries the very text that is stored: members in the hop's
  // order, numbers as written.
  auto event = json::parse_keeping_order(payload);
  // If the text did not parse, the event would be skipped but the row still written.
  if (event) app.emit(kThoughtTraceEvent, *event);
  // The task outlives this call, so it owns its strings and shares ownership of the pool.
  std::string hop_type(hop_type_name(hop));
  (void)app.runtime().post_blocking(
      [pool = std::move(pool), trace_id = std::move(trace_id), hop_seq, hop_type = std::move(hop_type),
       payload = std::move(payload)] { write_trace_hop(*pool, trace_id, hop_seq, hop_type, payload); });
}

}  // namespace kestro::observability
