/*
 * Turns a thought hop into its JSON text. thought_hop_json opens one object, writes the kind's
 * name from hop_type_name, then lets std::visit pick the write_fields overload for the held
 * alternative, which appends its keys to the same open writer. Keys and their order are spelled
 * out by hand, so a new struct field reaches the text only once its overload writes it. Enum
 * fields go out as names through the two switch functions.
 */
#include "observability/thought_hop.h"

#include <type_traits>

#include "base/json/writer.h"

namespace kestro::observability {
namespace {

// Chosen at compile time from the alternative's type. A type added to ThoughtHop needs its own
// line here, or the call would reach the end of the function with no value to return.
template <class T>
constexpr std::string_view kind_name() {
  if constexpr (std::is_same_v<T, IntentClassified>) return "INTENT_CLASSIFIED";
  if constexpr (std::is_same_v<T, RagQueryIssued>) return "RAG_QUERY_ISSUED";
  if constexpr (std::is_same_v<T, RagResultReceived>) return "RAG_RESULT_RECEIVED";
  if constexpr (std::is_same_v<T, ToolCallEmitted>) return "TOOL_CALL_EMITTED";
  if constexpr (std::is_same_v<T, ToolResultReceived>) return "TOOL_RESULT_RECEIVED";
  if constexpr (std::is_same_v<T, HallucinationDetected>) return "HALLUCINATION_DETECTED";
  if constexpr (std::is_same_v<T, ModelSwitched>) return "MODEL_SWITCHED";
  if constexpr (std::is_same_v<T, Completed>) return "COMPLETED";
}

// The fields of each kind, after "hop_type", in declared order.
void write_fields(json::Writer& w, const IntentClassified& h) {
  w.key("intent");
  w.string_value(intent_class_name(h.intent));
  w.key("confidence");
  w.float_value(h.confidence);
  w.key("classifier");
  w.string_value(h.classifier);
  w.key("elapsed_ms");
  w.uint_value(h.elapsed_ms);
}

void write_fields(json::Writer& w, const RagQueryIssued& h) {
  w.key("query_hash");
  w.string_value(h.query_hash);
  w.key("top_k");
  // An 8-bit unsigned goes out as a number, not a character: 255 is written 255.
  w.uint_value(h.top_k);
  w.key("threshold");
  w.float_value(h.threshold);
}

// The two arrays are written independently and no lengths are compared: two ids beside four scores
// is valid input, and empty lists give [].
void write_fields(json::Writer& w, const RagResultReceived& h) {
  w.key("chunk_ids");
  w.begin_array();
  for (const std::int64_t id : h.chunk_ids) w.int_value(id);
  w.end_array();
  w.key("scores");
  w.begin_array();
  for (const float score : h.scores) w.float_value(score);
  w.end_array();
  w.key("elapsed_ms");
  w.uint_value(h.elapsed_ms);
}

void write_fields(json::Writer& w, const ToolCallEmitted& h) {
  w.key("tool_id");
  w.string_value(h.tool_id);
  w.key("args_schema_hash");
  w.string_value(h.args_schema_hash);
  w.key("requires_confirmation");
  w.bool_value(h.requires_confirmation);
}

void write_fields(json::Writer& w, const ToolResultReceived& h) {
  w.key("tool_id");
  w.string_value(h.tool_id);
  w.key("success");
  w.bool_value(h.success);
  w.key("output_bytes");
  w.uint_value(h.output_bytes);
  w.key("elapsed_ms");
  w.uint_value(h.elapsed_ms);
}

void write_fields(json::Writer& w, const HallucinationDetected& h) {
  w.key("claim_hash");
  w.string_value(h.claim_hash);
  w.key("retry_count");
  w.uint_value(h.retry_count);
}

void write_fields(json::Writer& w, const ModelSwitched& h) {
  w.key("from_model");
  w.string_value(h.from_model);
  w.key("to_model");
  w.string_value(h.to_model);
  w.key("reason");
  w.string_value(h.reason);
}

void write_fields(json::Writer& w, const Completed& h) {
  w.key("total_ms");
  w.uint_value(h.total_ms);
  w.key("output_tokens");
  w.uint_value(h.output_tokens);
  w.key("budget_status");
  w.string_value(governor_level_name(h.budget_status));
}

}  // namespace

std::string_view intent_class_name(IntentClass intent) {
  switch (intent) {
    case IntentClass::kSearch:
      return "SEARCH";
    case IntentClass::kAction:
      return "ACTION";
    case IntentClass::kChat:
      return "CHAT";
    case IntentClass::kOverlayCreation:
      return "OVERLAY_CREATION";
  }
  // Reached by a value outside the enumerators, such as a cast from 9. With no default label
  // above, a compiler warning can point at an enumerator added without a case.
  return "SEARCH";
}

std::string_view governor_level_name(GovernorLevel level) {
  switch (level) {
    case GovernorLevel::kNormal:
      return "NORMAL";
    case GovernorLevel::kThrottled:
      return "THROTTLED";
    case GovernorLevel::kDegraded:
      return "DEGRADED";
  }
  return "NORMAL";
}

std::string_view hop_type_name(const ThoughtHop& hop) {
  // h is a const reference, so decltype(h) must be decayed: the is_same tests in kind_name match
  // the bare struct type alone.
  return std::visit([](const auto& h) { return kind_name<std::decay_t<decltype(h)>>(); }, hop);
}

std::string thought_hop_json(const ThoughtHop& hop) {
  json::Writer w;
  w.begin_object();
  w.key("hop_type");
  w.string_value(hop_type_name(hop));
  // The writer goes in by reference while the object is still open. An overload must leave it
  // open, since end_object is called once, below.
  std::visit([&w](const auto& h) { write_fields(w, h); }, hop);
  w.end_object();
  return w.take();
}

}  // namespace kestro::observability
