/*
 * Turns query rows into decoded vectors, scored codes and ranking candidates. The list functions
 * walk the rows in order, and KESTRO_TRY returns the first column error, which drops everything
 * collected so far. Training rows pass through a length filter after decoding. Code rows are
 * scored against one distance table built from the query, while candidate rows of both kinds get
 * their distance from candidate_distance_from_row, so the two lists agree on it.
 */
#include "core/vault-engine/index/vector_rows.h"

#include <utility>

#include "db/sqlite.h"

namespace kestro::vector {

Result<std::vector<IdVector>> collect_ivf_training_rows(std::span<const db::Row> rows) {
  std::vector<IdVector> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRO_TRY(const std::int64_t id, row.integer("id"));
    KESTRO_TRY(const db::Blob emb, row.bytes("emb"));
    Vector v = decode_embedding_blob(emb);
    // Length is judged in decoded floats, not bytes: a 1539-byte blob decodes to 384 floats and is
    // kept, its 3 spare bytes dropped.
    if (is_full_embedding(v)) out.emplace_back(id, std::move(v));
  }
  return out;
}

Result<std::vector<Vector>> collect_pq_training_embeddings(std::span<const db::Row> rows) {
  std::vector<Vector> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRO_TRY(const db::Blob emb, row.bytes("embedding"));
    Vector v = decode_embedding_blob(emb);
    if (is_full_embedding(v)) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<PqScore>> score_pq_code_rows(std::span<const db::Row> rows, const PQCodebook& codebook,
                                                std::span<const float> query) {
  // Built before the loop, so an unusable query or codebook fails the call even when there are no
  // rows.
  KESTRO_TRY(const PqDistanceTable table, PqDistanceTable::build(codebook, query));
  std::vector<PqScore> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRO_TRY(const std::int64_t chunk_id, row.integer("chunk_id"));
    KESTRO_TRY(const db::Blob codes, row.bytes("codes"));
    // This test must precede distance(), which reports a wrong length as an error and would fail
    // the whole list.
    if (codes.size() != kPqCodeBytes) continue;
    KESTRO_TRY(const float distance, table.distance(codes));
    out.push_back({chunk_id, distance});
  }
  return out;
}

Result<PqScore> candidate_distance_from_row(const db::Row& row, std::span<const float> query) {
  KESTRO_TRY(const std::int64_t id, row.integer("id"));
  KESTRO_TRY(const db::Blob embedding, row.bytes("embedding"));
  const Vector stored = decode_embedding_blob(embedding);
  // No length filter here: a short embedding is compared over the floats it has, and an empty one
  // scores 0.
  return PqScore{id, squared_l2_prefix(query, stored)};
}

Result<ChunkCandidate> chunk_candidate_from_row(const db::Row& row, std::span<const float> query) {
  KESTRO_TRY(std::string content, row.text("content"));
  KESTRO_TRY(const PqScore scored, candidate_distance_from_row(row, query));
  return ChunkCandidate{std::move(content), scored.chunk_id, scored.distance};
}

Result<std::vector<PqScore>> score_candidate_vector_rows(std::span<const db::Row> rows, std::span<const float> query) {
  std::vector<PqScore> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRO_TRY(const PqScore scored, candidate_distance_from_row(row, query));
    out.push_back(scored);
  }
  return out;
}

Result<std::vector<ChunkCandidate>> collect_chunk_candidate_rows(std::span<const db::Row> rows,
                                                                 std::span<const float> query) {
  std::vector<ChunkCandidate> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRO_TRY(ChunkCandidate candidate, chunk_candidate_from_row(row, query));
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace kestro::vector
