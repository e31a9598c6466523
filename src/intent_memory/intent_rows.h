// Reading stored intent examples against a query vector: the cosine
// similarity every intent-memory reader uses, and the row reader that the
// query pipeline's intent vote feeds. Pure; any thread.
#pragma once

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
std::optional<IntentExample> intent_example_from_row(const db::Row& row,
                                                     std::span<const float> query);

}  // namespace kestro::intent_memory
