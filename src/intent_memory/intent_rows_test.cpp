/*
 * Checks the cosine and the three row readers without a database: rows are built in memory from
 * column names and values, with vectors encoded as the table stores them. The readers' vectors are
 * chosen so that the similarity comes out exact in single precision, which lets whole results be
 * compared for equality.
 */
#include "intent_memory/intent_rows.h"

#include <gtest/gtest.h>

#include "core/vault-engine/index/vectors.h"
#include "db/sqlite.h"

namespace kestro::intent_memory {
namespace {

// The encoder returns a string while a row holds a db::Blob, so the bytes are copied over
// unchanged, four for each float.
db::Blob blob_of(const std::vector<float>& v) {
  const std::string bytes = vector::encode_embedding_blob(v);
  return db::Blob(bytes.begin(), bytes.end());
}

TEST(CosineSimilarity, NormalisesAndRefusesMismatches) {
  // The length of a is 3 (1 + 4 + 4 = 9). b is a doubled and c is a negated, so only the direction
  // may show in the result: 1 and -1.
  const std::vector<float> a = {1.0f, 2.0f, 2.0f};
  const std::vector<float> b = {2.0f, 4.0f, 4.0f};
  const std::vector<float> c = {-1.0f, -2.0f, -2.0f};
  const std::vector<float> zero = {0.0f, 0.0f, 0.0f};
  EXPECT_FLOAT_EQ(cosine_similarity(a, b), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(a, c), -1.0f);
  // This 0 is a real result, the dot product of vectors at right angles; the zeros below come from
  // the early returns.
  EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{0, 3}), 0.0f);
  EXPECT_EQ(cosine_similarity(a, zero), 0.0f);
  EXPECT_EQ(cosine_similarity(a, std::vector<float>{1.0f, 2.0f}), 0.0f);
  EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
}

TEST(IntentExampleFromRow, SimilarityAndLabelOrNothing) {
  const std::vector<float> query = {0.0f, 1.0f};
  const db::Row row{{"embedding", blob_of({0.0f, 2.0f})}, {"intent", std::string("Search")}};
  EXPECT_EQ(intent_example_from_row(row, query), (IntentExample{1.0f, "Search"}));

  // A stored vector of another length scores 0 rather than being read past;
  // a tail of 1 to 3 bytes is ignored.
  db::Blob odd = blob_of({3.0f, 4.0f, 5.0f});
  // Twelve bytes become thirteen: three whole floats and one byte left over. Three floats against
  // a query of two then score 0.
  odd.push_back(0x7f);
  const db::Row longer{{"embedding", odd}, {"intent", std::string("Chat")}};
  EXPECT_EQ(intent_example_from_row(longer, query), (IntentExample{0.0f, "Chat"}));

  // Columns that cannot be read give nothing.
  const db::Row int_embedding{{"embedding", std::int64_t{4}}, {"intent", std::string("Chat")}};
  const db::Row int_intent{{"embedding", blob_of({1.0f, 0.0f})}, {"intent", std::int64_t{1}}};
  const db::Row missing{{"embedding", blob_of({1.0f, 0.0f})}};
  EXPECT_EQ(intent_example_from_row(int_embedding, query), std::nullopt);
  EXPECT_EQ(intent_example_from_row(int_intent, query), std::nullopt);
  EXPECT_EQ(intent_example_from_row(missing, query), std::nullopt);
}

TEST(ScoreIntentRow, IdAndSimilarityOrNothing) {
  const std::vector<float> query = {3.0f, 4.0f};
  // The vector against itself: 25 / (5 · 5) = 1.
  EXPECT_EQ(score_intent_row(db::Row{{"id", std::int64_t{7}}, {"embedding", blob_of({3.0f, 4.0f})}}, query),
            (ScoredRow{7, 1.0f}));
  // 4 · 3 - 3 · 4 = 0. A similarity of 0 is still a result, so the id comes with it.
  EXPECT_EQ(score_intent_row(db::Row{{"id", std::int64_t{8}}, {"embedding", blob_of({4.0f, -3.0f})}}, query),
            (ScoredRow{8, 0.0f}));
  // The text "7" is not converted to an integer. The short vector alone would only have scored 0,
  // so it is the id that refuses this row.
  EXPECT_EQ(score_intent_row(db::Row{{"id", std::string("7")}, {"embedding", blob_of({3.0f})}}, query), std::nullopt);
  EXPECT_EQ(score_intent_row(db::Row{{"id", std::int64_t{7}}, {"embedding", std::int64_t{4}}}, query), std::nullopt);
}

TEST(IntentFeedbackCandidateFromRow, ReadsAllFourColumnsOrNothing) {
  const std::vector<float> query = {1.0f, 0.0f};
  const db::Row row{{"id", std::int64_t{3}},
                    {"embedding", blob_of({2.0f, 0.0f})},
                    {"source", std::string("seed")},
                    {"confidence", 0.65}};
  auto candidate = intent_feedback_candidate_from_row(row, query);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->id, 3);
  EXPECT_EQ(candidate->source, "seed");
  EXPECT_EQ(candidate->confidence, 0.65);
  EXPECT_EQ(candidate->similarity, 1.0f);
  // Each of the two rows has a single fault, a column left out or one of the wrong type, so the
  // refusal can have no other cause.
  const db::Row no_source{{"id", std::int64_t{3}}, {"embedding", blob_of({2.0f, 0.0f})}, {"confidence", 0.5}};
  const db::Row text_confidence{{"id", std::int64_t{3}},
                                {"embedding", blob_of({2.0f, 0.0f})},
                                {"source", std::string("llm")},
                                {"confidence", std::string("high")}};
  EXPECT_FALSE(intent_feedback_candidate_from_row(no_source, query));
  EXPECT_FALSE(intent_feedback_candidate_from_row(text_confidence, query));
}

}  // namespace
}  // namespace kestro::intent_memory
