// The length of every sentence embedding the program makes, stores and
// searches: the sentence embedder's output and the vector index's input.
#pragma once

#include <cstddef>

namespace kestro::vault_engine {

inline constexpr std::size_t kEmbeddingDim = 384;

}  // namespace kestro::vault_engine
