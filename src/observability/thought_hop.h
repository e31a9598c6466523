// One step of an answer's trace: eight kinds of thought hop, each with its
// own fields. A hop's JSON form is one compact object whose first key is
// "hop_type" (the kind's name) followed by the kind's fields in their
// declared order; single-precision numbers are written in their shortest
// form with a fraction kept (1.0), NaN and infinities as null. The same text
// is pushed to the window and stored, so the two always agree. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::observability {

enum class IntentClass : int { kSearch = 0, kAction, kChat, kOverlayCreation };
enum class GovernorLevel : int { kNormal = 0, kThrottled, kDegraded };

// "SEARCH", "ACTION", "CHAT", "OVERLAY_CREATION".
std::string_view intent_class_name(IntentClass intent);
// "NORMAL", "THROTTLED", "DEGRADED".
std::string_view governor_level_name(GovernorLevel level);

struct IntentClassified {
  IntentClass intent = IntentClass::kChat;
  float confidence = 0;
  std::string classifier;  // which classifier decided
  std::uint32_t elapsed_ms = 0;
};

struct RagQueryIssued {
  std::string query_hash;
  std::uint8_t top_k = 0;
  float threshold = 0;
};

struct RagResultReceived {
  std::vector<std::int64_t> chunk_ids;
  std::vector<float> scores;
  std::uint32_t elapsed_ms = 0;
};

struct ToolCallEmitted {
  std::string tool_id;
  std::string args_schema_hash;
  bool requires_confirmation = false;
};

struct ToolResultReceived {
  std::string tool_id;
  bool success = false;
  std::uint32_t output_bytes = 0;
  std::uint32_t elapsed_ms = 0;
};

struct HallucinationDetected {
  std::string claim_hash;
  std::uint8_t retry_count = 0;
};

struct ModelSwitched {
  std::string from_model;
  std::string to_model;
  std::string reason;
};

struct Completed {
  std::uint32_t total_ms = 0;
  std::uint32_t output_tokens = 0;
  GovernorLevel budget_status = GovernorLevel::kNormal;
};

using ThoughtHop = std::variant<IntentClassified, RagQueryIssued, RagResultReceived, ToolCallEmitted,
                                ToolResultReceived, HallucinationDetected, ModelSwitched, Completed>;

// The kind's name: "INTENT_CLASSIFIED", "RAG_QUERY_ISSUED", ... "COMPLETED".
std::string_view hop_type_name(const ThoughtHop& hop);

// The hop's compact JSON text.
std::string thought_hop_json(const ThoughtHop& hop);

}  // namespace kestro::observability
