/*
 * Turns database rows into values scored against a query vector. The three row readers share one
 * step, which decodes the embedding blob and takes its cosine with the query, and each adds the
 * columns its own result needs. A column that cannot be read makes the whole row nothing, so a
 * caller can skip it and go on; a vector of the wrong length still gives a row, with similarity 0.
 */
#include "intent_memory/intent_rows.h"

#include <cmath>

#include "core/vault-engine/index/vectors.h"
#include "db/sqlite.h"

namespace kestro::intent_memory {

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
  // For (1, 2, 2) and (2, 4, 4) the sums are dot 18, na 9 and nb 36, and the result is 18 / (3 ·
  // 6) = 1.
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Dividing by a zero norm would give NaN, which fails each comparison with a threshold and has
  // no place in an order by similarity.
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {

// The similarity of the row's stored vector to the query; nothing when the
// column is not a blob.
std::optional<float> stored_similarity(const db::Row& row, std::span<const float> query) {
  auto blob = row.bytes("embedding");
  if (!blob) return std::nullopt;
  const vector::Vector stored = vector::decode_embedding_blob(std::span<const std::uint8_t>(*blob));
  return cosine_similarity(stored, query);
}

}  // namespace

std::optional<IntentExample> intent_example_from_row(const db::Row& row, std::span<const float> query) {
  auto similarity = stored_similarity(row, query);
  if (!similarity) return std::nullopt;
  auto intent = row.text("intent");
  if (!intent) return std::nullopt;
  return IntentExample{*similarity, std::move(*intent)};
}

std::optional<ScoredRow> score_intent_row(const db::Row& row, std::span<const float> query) {
  auto id = row.integer("id");
  if (!id) return std::nullopt;
  auto similarity = stored_similarity(row, query);
  if (!similarity) return std::nullopt;
  return ScoredRow{*id, *similarity};
}

std::optional<FeedbackCandidate> intent_feedback_candidate_from_row(const db::Row& row, std::span<const float> query) {
  auto id = row.integer("id");
  if (!id) return std::nullopt;
  auto similarity = stored_similarity(row, query);
  if (!similarity) return std::nullopt;
  auto source = row.text("source");
  if (!source) return std::nullopt;
  auto confidence = row.real("confidence");
  if (!confidence) return std::nullopt;
  return FeedbackCandidate{*id, std::move(*source), *confidence, *similarity};
}

}  // namespace kestro::intent_memory
