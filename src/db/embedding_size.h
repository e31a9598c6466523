// The length of every sentence embedding the program makes, stores and
// searches: the sentence embedder's output, the vector tables' column
// (FLOAT[384]) and the vector index's input. It lives with the database,
// the lowest floor that everything needing it reaches.
#pragma once

#include <cstddef>

namespace kestro::db {

inline constexpr std::size_t kEmbeddingDim = 384;

}  // namespace kestro::db
