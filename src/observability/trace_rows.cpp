/*
 * Maps database rows of answer traces to JSON objects. Small readers fetch one column by name and
 * replace a failed read with a fallback, the row mappers assemble objects from them, and the list
 * functions run a mapper over the rows through db::map_rows. trace_export_from_row builds on
 * trace_summary, so a change to the summary shows in the export too.
 */
#include "observability/trace_rows.h"

#include <optional>
#include <string>
#include <utility>

namespace kestro::observability {
namespace {

json::Value text_of(const db::Row& row, std::string_view column) { return row.text(column).value_or(std::string()); }

// The fallback 0 looks the same as a stored 0; use optional_integer_of where the difference
// matters.
json::Value integer_of(const db::Row& row, std::string_view column) { return row.integer(column).value_or(0); }

json::Value optional_text_of(const db::Row& row, std::string_view column) {
  // Two layers are folded here: the outer result says whether the read worked, the inner optional
  // whether the column was NULL. Both failures end as nullopt, then as JSON null.
  auto value = row.optional_text(column).value_or(std::nullopt);
  return value ? json::Value(std::move(*value)) : json::Value();
}

json::Value optional_integer_of(const db::Row& row, std::string_view column) {
  auto value = row.optional_integer(column).value_or(std::nullopt);
  // Tests presence, not the number, so a stored 0 stays 0.
  return value ? json::Value(*value) : json::Value();
}

json::Value trace_summary(const db::Row& row) {
  json::Value out;
  out.member("completed_at") = optional_text_of(row, "completed_at");
  out.member("intent") = text_of(row, "intent");
  out.member("model_id") = text_of(row, "model_id");
  // Required text: a trace of no session shows "" here, not null.
  out.member("session_id") = text_of(row, "session_id");
  out.member("started_at") = text_of(row, "started_at");
  out.member("status") = text_of(row, "status");
  out.member("total_ms") = optional_integer_of(row, "total_ms");
  out.member("trace_id") = text_of(row, "trace_id");
  return out;
}

json::Value trace_hop(const db::Row& row) {
  json::Value out;
  out.member("created_at") = text_of(row, "created_at");
  out.member("elapsed_ms") = optional_integer_of(row, "elapsed_ms");
  out.member("hop_seq") = integer_of(row, "hop_seq");
  out.member("hop_type") = text_of(row, "hop_type");
  // Two fallbacks chain: an unreadable payload becomes the empty text, which does not parse and so
  // becomes null.
  out.member("payload") = parse_hop_payload(row.text("payload").value_or(std::string()));
  return out;
}

json::Value prompt_audit(const db::Row& row) {
  json::Value out;
  out.member("content_hash") = text_of(row, "content_hash");
  out.member("created_at") = text_of(row, "created_at");
  out.member("rag_chunk_ids") = optional_text_of(row, "rag_chunk_ids");
  out.member("role") = text_of(row, "role");
  out.member("token_count") = optional_integer_of(row, "token_count");
  return out;
}

}  // namespace

json::Value parse_hop_payload(std::string_view payload) {
  auto parsed = json::parse(payload);
  // The stored text "null" and a parse failure look alike to the caller.
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value trace_export_from_row(const db::Row& row) {
  json::Value out = trace_summary(row);
  // Added after trace_id, yet written between completed_at and intent: the order of these
  // assignments does not decide the order of the keys in the output.
  out.member("input_tokens") = optional_integer_of(row, "input_tokens");
  out.member("output_tokens") = optional_integer_of(row, "output_tokens");
  return out;
}

std::vector<json::Value> trace_summary_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows(rows, trace_summary);
}

std::vector<json::Value> trace_hop_from_row(const std::vector<db::Row>& rows) { return db::map_rows(rows, trace_hop); }

std::vector<json::Value> prompt_audit_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows(rows, prompt_audit);
}

}  // namespace kestro::observability
