#include "intent_memory/intent_rows.h"

#include <cmath>

#include "db/sqlite.h"
#include "core/vault-engine/index/vectors.h"

namespace kestro::intent_memory {

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::optional<IntentExample> intent_example_from_row(const db::Row& row,
                                                     std::span<const float> query) {
  auto blob = row.bytes("embedding");
  if (!blob) return std::nullopt;
  auto intent = row.text("intent");
  if (!intent) return std::nullopt;
  const vector::Vector stored = vector::decode_embedding_blob(std::span<const std::uint8_t>(*blob));
  return IntentExample{cosine_similarity(stored, query), std::move(*intent)};
}

}  // namespace kestro::intent_memory
