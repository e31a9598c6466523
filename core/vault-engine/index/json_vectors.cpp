#include "core/vault-engine/index/json_vectors.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kestro::vector {
namespace {

// double to float with IEEE round-to-nearest, also beyond the float range
// (a plain cast of such a value is undefined behaviour in C++).
float narrow_to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place of the largest float: from here on the
  // nearest (ties-to-even) result is infinity.
  constexpr double kOverflowFrom = kMax + 0x1p103;
  if (std::fabs(d) > kMax) {
    const float limit =
        std::fabs(d) >= kOverflowFrom ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return std::signbit(d) ? -limit : limit;
  }
  return static_cast<float>(d);
}

}  // namespace

std::optional<Vector> collect_json_floats(std::span<const json::Value> values) {
  Vector out;
  out.reserve(values.size());
  for (const auto& value : values) {
    const json::Number* number = value.if_number();
    if (number == nullptr) return std::nullopt;
    out.push_back(narrow_to_float(number->as_f64()));
  }
  return out;
}

std::optional<Vector> parse_embedding_vector(EmbeddingVectorCursor& cursor) {
  if (cursor.failed || cursor.next >= cursor.elements.size()) return std::nullopt;
  const json::Array* array = cursor.elements[cursor.next].if_array();
  std::optional<Vector> vector;
  if (array != nullptr) vector = collect_json_floats(*array);
  if (!vector || vector->size() != cursor.expected_dim) {
    cursor.failed = true;
    return std::nullopt;
  }
  ++cursor.next;
  return vector;
}

std::optional<std::vector<Vector>> collect_embedding_vectors(std::span<const json::Value> elements,
                                                             std::size_t expected_dim) {
  EmbeddingVectorCursor cursor{elements, expected_dim};
  std::vector<Vector> out;
  out.reserve(elements.size());
  while (auto vector = parse_embedding_vector(cursor)) out.push_back(std::move(*vector));
  if (cursor.failed) return std::nullopt;
  return out;
}

}  // namespace kestro::vector
