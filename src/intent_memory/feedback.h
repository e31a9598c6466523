// Feedback learning: a user's verdict on an answer moves the confidence of
// the intent example nearest to the question, and may delete a learned one.
//
// Blocking: one embedding request and statements on pooled connections. No
// lock or transaction spans the read and the write: of two feedbacks on the
// same row at once, the later write wins.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/pool.h"

namespace kestro::net {
class HttpClient;
}

namespace kestro::intent_memory {

inline constexpr std::string_view kOllamaUnavailableForFeedback = "Ollama unavailable — cannot embed feedback query";
inline constexpr std::string_view kNoFeedbackCandidate = "No matching intent memory entry found";

// How far one feedback moves a confidence, how close the nearest example
// must be, and whether a learned example pushed below 0.1 is deleted.
struct FeedbackParams {
  double up_step = 0.0;
  double down_step = 0.0;
  float threshold = 0.0f;
  bool allow_delete = false;
};
inline constexpr FeedbackParams kExplicitFeedback{0.15, 0.25, 0.7f, true};
inline constexpr FeedbackParams kImplicitFeedback{0.05, 0.05, 0.78f, false};

// Embeds the question, finds the most similar of at most 500 examples with
// confidence of at least 0.1 (read most recently used first; of equal
// similarities the one read last wins) and, when it is at least as similar
// as the threshold, raises (cap 1.0; "llm" becomes "thumbs_up") or lowers
// its confidence (seeds never below 0.5). Fails with the text the user sees;
// nothing is changed then.
Status apply_intent_feedback(const db::DbPool& pool, net::HttpClient& client, std::string_view query_text,
                             bool positive, const FeedbackParams& params);

}  // namespace kestro::intent_memory
