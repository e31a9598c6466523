// The one writer of chunk embeddings: a chunk's vector goes into the vector
// table, the plain vector rows the search re-ranks from, and -- while a
// codebook is stored -- the index's current generation as a code (with the
// cell of the nearest stored centroid while centroids are stored), all in
// one transaction, so that no stored vector is ever without its code. The
// index the searches hold in memory gets the new code at once.
//
// Blocking: any thread that may block, on the connection it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestro::db {
class Connection;
}

namespace kestro::vault_index {

// Stores the chunk's embedding, replacing the one stored before. A vector
// that is not exactly 384 floats is stored without a code (the index leaves
// such vectors out). Runs in its own immediate transaction, or inside the
// caller's when one is open. Fails with the database error's text; nothing
// of a failed call is kept.
Status store_chunk_vector(db::Connection& connection, std::int64_t chunk_id, std::span<const float> embedding);

// One embedded chunk of a batch.
struct ChunkEmbedding {
  std::int64_t chunk_id = 0;
  std::span<const float> vector;
};

enum class EmbeddingWriteStep { kBegin, kIndex, kClear, kStore, kCode, kCommit };
struct EmbeddingWriteFailure {
  EmbeddingWriteStep step = EmbeddingWriteStep::kBegin;
  std::int64_t chunk_id = 0;  // the chunk whose clear, store or code failed
  std::string message;        // the database's text
};

// The vectors of one batch and their codes in one immediate transaction (no
// transaction may be open on the connection): for each chunk in order its
// old vector deleted and the new one inserted, so a chunk that two attempts
// embed still has one row, then each chunk's code as store_chunk_vector
// writes it. On a failure the transaction rolls back and nothing of the
// batch is stored. `between_vectors_and_codes` runs inside the transaction
// once the vectors are written (tests stop the process there).
std::optional<EmbeddingWriteFailure> store_chunk_embeddings(
    db::Connection& connection, std::span<const ChunkEmbedding> batch,
    const std::function<void()>& between_vectors_and_codes = {});

// Deletes the chunk's vector and its codes of every generation, in one
// transaction as above.
Status delete_chunk_vector(db::Connection& connection, std::int64_t chunk_id);

// Up to `limit` chunk ids of the vector table whose chunk row no longer
// exists (read inside the caller's transaction when one is open).
Result<std::vector<std::int64_t>> orphan_vector_ids(db::Connection& connection, std::int64_t limit);

}  // namespace kestro::vault_index
