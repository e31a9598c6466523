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
#include <span>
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

// Deletes the chunk's vector and its codes of every generation, in one
// transaction as above.
Status delete_chunk_vector(db::Connection& connection, std::int64_t chunk_id);

// Up to `limit` chunk ids of the vector table whose chunk row no longer
// exists (read inside the caller's transaction when one is open).
Result<std::vector<std::int64_t>> orphan_vector_ids(db::Connection& connection, std::int64_t limit);

}  // namespace kestro::vault_index
