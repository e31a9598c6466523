// Query rows that carry stored vectors, turned into the lists the index
// trainers, the code scan and the exact re-rank work with.
//
// Each function reads its columns by name and is strict: a missing column or
// a value of another type fails the whole list (no partial list is handed
// on). Vectors of the wrong length and codes of the wrong length are skipped
// silently, as the index tolerates them. Pure; callable from any thread.
#pragma once

#include <span>
#include <vector>

#include "base/result.h"
#include "core/vault-engine/index/vectors.h"

namespace kestro::db {
class Row;
}

namespace kestro::vector {

// Rows ("id" integer, "emb" bytes) to (id, vector) pairs, keeping only
// vectors of exactly kEmbeddingDim floats.
Result<std::vector<IdVector>> collect_ivf_training_rows(std::span<const db::Row> rows);

// Rows ("embedding" bytes) to vectors of exactly kEmbeddingDim floats.
Result<std::vector<Vector>> collect_pq_training_embeddings(std::span<const db::Row> rows);

// Rows ("chunk_id" integer, "codes" bytes) to (chunk id, approximate
// distance) in row order; rows whose code is not 16 bytes are skipped. Fails
// when the query or codebook is too small or a code names a missing centroid.
Result<std::vector<PqScore>> score_pq_code_rows(std::span<const db::Row> rows, const PQCodebook& codebook,
                                                std::span<const float> query);

// A candidate chunk row ("id" integer, "content" text, "embedding" bytes)
// with its squared distance to the query over the shorter length.
Result<ChunkCandidate> chunk_candidate_from_row(const db::Row& row, std::span<const float> query);

// A candidate's vector row ("id" integer, "embedding" bytes) to (id, exact
// squared distance to the query over the shorter length).
Result<PqScore> candidate_distance_from_row(const db::Row& row, std::span<const float> query);

// One (id, exact distance) per vector row, in row order.
Result<std::vector<PqScore>> score_candidate_vector_rows(std::span<const db::Row> rows, std::span<const float> query);

// One candidate per row, in row order.
Result<std::vector<ChunkCandidate>> collect_chunk_candidate_rows(std::span<const db::Row> rows,
                                                                 std::span<const float> query);

}  // namespace kestro::vector
