// Reading stored intent examples against a query vector: the cosine
// similarity every intent-memory reader uses, and the row reader that the
// query pipeline's intent vote feeds. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestro::db {
class Row;
}

namespace kestro::intent_memory {

// Single-precision cosine: sums of a·b, a² and b² in index order, then
// dot / (sqrt(a²) · sqrt(b²)). 0 when the lengths differ or are 0, or when
// either norm is 0, so vectors of unequal length are never read past.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// One stored example as seen from a query.
struct IntentExample {
  float similarity = 0.0f;
  std::string intent;
  friend bool operator==(const IntentExample&, const IntentExample&) = default;
};

// Reads "embedding" (bytes: stored little-endian floats) and then "intent"
// (text) of one intent_memory row; nothing when either cannot be read.
std::optional<IntentExample> intent_example_from_row(const db::Row& row, std::span<const float> query);

// Reads "id" (integer) and "embedding" of one intent_memory row: the row id
// and its similarity to the query; nothing when either cannot be read.
struct ScoredRow {
  std::int64_t id = 0;
  float similarity = 0.0f;
  friend bool operator==(const ScoredRow&, const ScoredRow&) = default;
};
std::optional<ScoredRow> score_intent_row(const db::Row& row, std::span<const float> query);

// One row as feedback sees it: "id", "embedding", "source" (text) and
// "confidence" (real); nothing when any of them cannot be read.
struct FeedbackCandidate {
  std::int64_t id = 0;
  std::string source;
  double confidence = 0.0;
  float similarity = 0.0f;
};
std::optional<FeedbackCandidate> intent_feedback_candidate_from_row(const db::Row& row, std::span<const float> query);

}  // namespace kestro::intent_memory
