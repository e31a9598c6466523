/*
 * Feeds hand-built rows to the row collectors and checks which rows survive, in what order and
 * with what distances. The cases cover the training filters, code scoring, candidate distances and
 * the rule that one unreadable column fails the whole list. Inputs are chosen so that the expected
 * distances are small whole numbers, which floats hold exactly, so plain equality is enough.
 */
#include "core/vault-engine/index/vector_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite.h"

namespace kestro::vector {
namespace {

// Goes through the real encoder, so the candidate tests also check that encoding and decoding undo
// each other.
db::Blob blob_of(const Vector& v) {
  const std::string bytes = encode_embedding_blob(v);
  return db::Blob(bytes.begin(), bytes.end());
}

db::Blob zero_bytes(std::size_t n) { return db::Blob(n, 0); }

TEST(TrainingRows, KeepOnlyFullLengthEmbeddings) {
  const std::vector<db::Row> rows = {
      {{"id", std::int64_t{1}}, {"emb", zero_bytes(1532)}},        // 383 floats
      {{"id", std::int64_t{2}}, {"emb", zero_bytes(1536)}},        // 384 floats
      {{"id", std::int64_t{3}}, {"emb", zero_bytes(1539)}},        // 384 and a tail
      {{"id", std::int64_t{4}}, {"emb", db::Null{}}},              // no bytes
      {{"id", std::int64_t{5}}, {"emb", std::string(1536, 'a')}},  // TEXT read as bytes
  };
  // Rows 1 and 4 drop out with 383 and 0 floats. The null in row 4 reads as an empty blob, so it
  // is filtered rather than reported as an error.
  auto pairs = collect_ivf_training_rows(rows);
  ASSERT_TRUE(pairs.has_value()) << pairs.error().message;
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].first, 2);
  EXPECT_EQ((*pairs)[1].first, 3);
  EXPECT_EQ((*pairs)[2].first, 5);
  EXPECT_EQ((*pairs)[0].second.size(), kEmbeddingDim);

  const auto copies = collect_training_vectors(*pairs);
  ASSERT_EQ(copies.size(), 3u);
  // Row 5 is the one whose floats are not zero, so this comparison would notice a mixed-up order.
  // Four 'a' bytes form an ordinary finite float, not a NaN, so equality can hold.
  EXPECT_EQ(copies[2], (*pairs)[2].second);

  // The extra id column is never read by this collector; 383 floats are dropped and 384 kept.
  const std::vector<db::Row> embeddings = {
      {{"document_chunk_id", std::int64_t{1}}, {"embedding", zero_bytes(1532)}},
      {{"document_chunk_id", std::int64_t{2}}, {"embedding", zero_bytes(1536)}},
  };
  auto vectors = collect_pq_training_embeddings(embeddings);
  ASSERT_TRUE(vectors.has_value());
  EXPECT_EQ(vectors->size(), 1u);
}

TEST(TrainingRows, AnUnreadableColumnFailsTheWholeList) {
  // The first row is valid, so a failure here also shows that rows already collected are not
  // handed back.
  const std::vector<db::Row> missing = {{{"id", std::int64_t{1}}, {"emb", zero_bytes(1536)}},
                                        {{"id", std::int64_t{2}}}};
  EXPECT_FALSE(collect_ivf_training_rows(missing).has_value());
  // A real number is not rounded or truncated into an integer id.
  const std::vector<db::Row> real_id = {{{"id", 1.5}, {"emb", zero_bytes(1536)}}};
  EXPECT_FALSE(collect_ivf_training_rows(real_id).has_value());
  const std::vector<db::Row> no_embedding = {{{"emb", zero_bytes(1536)}}};
  EXPECT_FALSE(collect_pq_training_embeddings(no_embedding).has_value());
}

TEST(PqCodeRows, ScoreSixteenByteCodesInRowOrder) {
  PQCodebook book;
  // Every subspace gets the same three centroids, filled with 0, 1 and 2. Against a query of ones,
  // each of the 24 floats adds 1, 0 or 1, so a subspace contributes 24, 0 or 24.
  book.centroids.assign(kPqSubspaces, {Vector(kPqSubDim, 0.0f), Vector(kPqSubDim, 1.0f), Vector(kPqSubDim, 2.0f)});
  const Vector query(kEmbeddingDim, 1.0f);
  db::Blob ones(16, 1), zeros(16, 0), mixed(16, 1);
  mixed[0] = 2;
  const std::vector<db::Row> rows = {
      {{"chunk_id", std::int64_t{7}}, {"codes", zeros}},
      {{"chunk_id", std::int64_t{8}}, {"codes", zero_bytes(15)}},  // skipped
      {{"chunk_id", std::int64_t{9}}, {"codes", ones}},
      {{"chunk_id", std::int64_t{10}}, {"codes", zero_bytes(17)}},  // skipped
      {{"chunk_id", std::int64_t{11}}, {"codes", mixed}},
  };
  auto scores = score_pq_code_rows(rows, book, query);
  ASSERT_TRUE(scores.has_value()) << scores.error().message;
  // All-zero codes give 16 * 24 = 384 and all-one codes give 0. The mixed code differs from the
  // latter in subspace 0 alone, which adds 24.
  EXPECT_THAT(*scores, ::testing::ElementsAre(PqScore{7, 384.0f}, PqScore{9, 0.0f}, PqScore{11, 24.0f}));

  db::Blob bad(16, 0);
  // Subspaces 0 to 2 still name a centroid that exists, so the error has to point at subspace 3.
  bad[3] = 200;
  const std::vector<db::Row> bad_rows = {{{"chunk_id", std::int64_t{1}}, {"codes", bad}}};
  auto refused = score_pq_code_rows(bad_rows, book, query);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "PQ code names centroid 200 of subspace 3, but the codebook has 3");
  // The same rows scored well above, so the failure comes from the query having 100 floats instead
  // of 384.
  EXPECT_FALSE(score_pq_code_rows(rows, book, Vector(100, 0.0f)).has_value());
}

TEST(CandidateRows, SquaredDistanceOverTheShorterLength) {
  Vector query(kEmbeddingDim, 0.0f);
  query[0] = 1.0f;
  query[1] = 2.0f;
  query[2] = 100.0f;  // beyond the short stored vector: not counted
  db::Blob ten = blob_of({0.0f, 0.0f});
  ten.push_back(9);
  ten.push_back(9);  // 10 bytes read as two floats
  const std::vector<db::Row> rows = {
      {{"id", std::int64_t{3}}, {"content", std::string("short")}, {"embedding", ten}},
      {{"id", std::int64_t{4}}, {"content", db::Null{}}, {"embedding", blob_of(query)}},
      {{"id", db::Null{}}, {"content", std::string("none")}, {"embedding", db::Null{}}},
  };
  auto candidates = collect_chunk_candidate_rows(rows, query);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().message;
  // Row 3 gives 1 * 1 + 2 * 2 = 5 from its two stored floats, and row 4 equals the query. Nulls
  // read as 0, empty text and an empty blob, and an empty blob leaves nothing to sum.
  EXPECT_THAT(*candidates, ::testing::ElementsAre(ChunkCandidate{"short", 3, 5.0f}, ChunkCandidate{"", 4, 0.0f},
                                                  ChunkCandidate{"none", 0, 0.0f}));
}

TEST(CandidateRows, StrictMappingAbandonsTheWholeList) {
  const Vector query(kEmbeddingDim, 0.0f);
  const db::Row good = {{"id", std::int64_t{1}}, {"content", std::string("ok")}, {"embedding", blob_of(query)}};
  // Each list pairs a good row with one bad column: content missing, content as an integer, id as
  // text, content that is not valid UTF-8, embedding as a real. The null embeddings are accepted
  // on their own, so they are not what fails.
  const std::vector<std::vector<db::Row>> faults = {
      {good, {{"id", std::int64_t{2}}, {"embedding", blob_of(query)}}},  // no content
      {good, {{"id", std::int64_t{2}}, {"content", std::int64_t{5}}, {"embedding", db::Null{}}}},
      {good, {{"id", std::string("2")}, {"content", std::string("x")}, {"embedding", db::Null{}}}},
      {good, {{"id", std::int64_t{2}}, {"content", std::string("bad \xff")}, {"embedding", db::Null{}}}},
      {good, {{"id", std::int64_t{2}}, {"content", std::string("x")}, {"embedding", 1.0}}},
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    EXPECT_FALSE(collect_chunk_candidate_rows(faults[i], query).has_value()) << i;
  }
}

}  // namespace
}  // namespace kestro::vector
