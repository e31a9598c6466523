// Embedding vectors read from the JSON replies of embedding servers. All or
// nothing: a reply with one unreadable number or one vector of the wrong
// length gives no vectors at all. Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/json/record.h"
#include "core/vault-engine/index/vectors.h"

namespace kestro::vector {

// Each value must be a JSON number (unsigned, signed or floating), converted
// to a double and then to a float; nullopt at the first value that is not.
std::optional<Vector> collect_json_floats(std::span<const json::Value> values);

// A walk over the elements of an "embeddings" array that hands out one
// vector per step.
struct EmbeddingVectorCursor {
  std::span<const json::Value> elements;
  std::size_t expected_dim = 0;
  std::size_t next = 0;
  bool failed = false;
};

// The next vector, or nullopt at the end. An element that is not an array of
// numbers of exactly expected_dim elements sets `failed` and ends the walk.
std::optional<Vector> parse_embedding_vector(EmbeddingVectorCursor& cursor);

// Every element converted in order, or nullopt when any of them fails.
std::optional<std::vector<Vector>> collect_embedding_vectors(std::span<const json::Value> elements,
                                                             std::size_t expected_dim);

}  // namespace kestro::vector
