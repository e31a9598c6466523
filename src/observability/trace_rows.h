// Rows of the answer traces as the diagnostics commands hand them out: the
// recent-trace summaries, the hops of one trace and its prompt audit. Each
// result is a generic JSON object (keys written in ascending byte order).
// All three mappings are lenient: an unreadable column gives the value NULL
// gives (the empty text, 0 or null), so they never fail. Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "db/sqlite.h"

namespace kestro::observability {

// Columns trace_id, session_id, intent, model_id, status, started_at,
// completed_at, total_ms.
std::vector<json::Value> trace_summary_from_row(const std::vector<db::Row>& rows);

// Columns hop_seq, hop_type, payload, elapsed_ms, created_at; the payload
// comes out parsed (parse_hop_payload).
std::vector<json::Value> trace_hop_from_row(const std::vector<db::Row>& rows);

// Columns role, content_hash, token_count, rag_chunk_ids (passed on as the
// stored text), created_at.
std::vector<json::Value> prompt_audit_from_row(const std::vector<db::Row>& rows);

// Columns trace_id, session_id, intent, model_id, status, started_at,
// completed_at, total_ms, input_tokens, output_tokens: one trace as its
// export shows it.
json::Value trace_export_from_row(const db::Row& row);

// A stored hop payload read as one whole JSON document (white space around it
// allowed); text that does not parse, the empty text included, gives null.
json::Value parse_hop_payload(std::string_view payload);

}  // namespace kestro::observability
