// The trace of an answer as the query pipeline leaves it: the `traces` row's
// completion, one `trace_hops` row per thought hop (each hop also pushed to
// the window as "thought-trace"), and `prompt_audit` rows that keep only a
// BLAKE3 digest of the question and the answer, never their text.
//
// Tracing never disturbs an answer: nothing here returns an error, and every
// database failure is dropped without a message. complete_trace and
// audit_prompt block on the database (run them on the blocking pool);
// record_thought_hop returns at once, leaving the row to a detached task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "observability/thought_hop.h"

namespace kestro::shell {
class AppHandle;
}

namespace kestro::observability {

inline constexpr std::string_view kThoughtTraceEvent = "thought-trace";
// The audit switch's key in `observability_config`; auditing is on unless
// its stored value says otherwise (exactly "true" keeps it on).
inline constexpr std::string_view kAuditEnabledKey = "audit_enabled";

// Sets the trace's final status, completion time, total and output tokens. A
// trace id without a row changes nothing.
void complete_trace(const db::DbPool& pool, std::string_view trace_id, std::string_view status, std::int64_t total_ms,
                    std::int64_t output_tokens);

// One audit row for a message: its role, the digest of `content`, the token
// count (or NULL) and the chunk ids as a compact JSON array (or NULL when
// absent; an empty list gives "[]"). Reads the switch on every call.
void audit_prompt(const db::DbPool& pool, std::string_view trace_id, std::string_view role, std::string_view content,
                  std::optional<std::int64_t> token_count,
                  const std::optional<std::vector<std::int64_t>>& rag_chunk_ids);

// Pushes the hop to the window (or the headless sink) as "thought-trace",
// then starts write_trace_hop on the runtime's blocking pool and returns
// without waiting. The caller numbers a trace's hops from 0.
void record_thought_hop(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool, std::string trace_id,
                        std::int32_t hop_seq, ThoughtHop hop);

// The hop's row (blocking); its outcome is dropped.
void write_trace_hop(const db::DbPool& pool, std::string_view trace_id, std::int32_t hop_seq, std::string_view hop_type,
                     std::string_view payload);

}  // namespace kestro::observability
