/*
 * Checks chunk search at two levels. The rules tests call pure functions, such as rank fusion and
 * the probe count, on literal input. The fixture tests fill a database through one pool and search
 * it through a second pool on the same file, whose connections log their statements, so a test can
 * assert both which chunks come back and which way of searching produced them. Deleted documents
 * are given matches at least as good as the live ones, so a lost filter shows up as a wrong hit.
 */
#include "core/vault-engine/index/hybrid_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/progress.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/pq.h"
#include "core/vault-engine/index/pq_commands.h"
#include "tests/support/index_test_db.h"
#include "tests/support/statement_log.h"
#include "tests/support/test_db.h"

namespace kestro::search {
namespace {

using vector::kEmbeddingDim;

// A unit vector from its leading values (the rest zero), normalised.
Vector unit(std::initializer_list<float> lead) {
  Vector v(kEmbeddingDim, 0.0f);
  std::copy(lead.begin(), lead.end(), v.begin());
  // The list needs a non-zero value, since the norm is the divisor, and at most kEmbeddingDim
  // values. For {1, 1} the norm is about 1.414 and both values become about 0.7071.
  float norm = 0.0f;
  for (float f : v) norm += f * f;
  norm = std::sqrt(norm);
  for (float& f : v) f /= norm;
  return v;
}

std::vector<std::int64_t> ids_of(const ChunkHits& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

ChunkHits hits(std::initializer_list<std::int64_t> ids) {
  ChunkHits out;
  for (auto id : ids) out.push_back({id, "c" + std::to_string(id)});
  return out;
}

// Every statement that starts running on the connections of one pool.
using testing::StatementLog;

// Searches go through pool(), while inserts and training go through db_, so the log holds none of
// the setup's statements.
class HybridSearchTest : public ::testing::Test {
 protected:
  HybridSearchTest() {
    db::DbPoolOptions options;
    options.connection = testing::test_db_options(db_.connection()->path());
    // The hook captures a raw pointer, so the log has to outlive the pool and its connections.
    options.after_connect = [log = log_.get()](db::Connection& c) -> Status { return log->trace(c); };
    traced_ = *db::DbPool::create(options);
  }

  const db::DbPool& pool() const { return *traced_; }

  std::int64_t chunk(std::int64_t doc, std::string_view content, const std::optional<Vector>& v) {
    return db_.add_chunk(doc, content, v);
  }

  HybridHits run_hybrid(const Vector& query, std::string_view text, std::int32_t k = 10, std::int32_t limit = 10) {
    // Turns the callback into a return value. The lambda refers to the local promise, which still
    // exists when it runs because get() returns only once the value is set.
    std::promise<HybridHits> promise;
    hybrid_chunk_search(runtime_, pool(), query, k, text, limit,
                        [&](HybridHits h) { promise.set_value(std::move(h)); });
    return promise.get_future().get();
  }

  // A trained index over `n` clustered vectors (cells and codebook), with
  // the training threshold lowered to the vault's size.
  std::vector<std::int64_t> train_index(std::size_t n) {
    const auto doc = db_.add_document();
    // vectors_ and the returned ids run in parallel, so a test can search for vectors_[7] and
    // expect ids[7].
    vectors_ = testing::clustered_vectors(n, 7, 11);
    auto ids = db_.add_chunks(doc, vectors_);
    ivf::TrainingOptions options;
    options.threshold = static_cast<std::int64_t>(n);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns the ids.
    EXPECT_EQ(ivf::run_ivf_training(db_.pool(), options), ivf::TrainingOutcome::kTrained) << out_.text();
    return ids;
  }

  // Members are destroyed in reverse order: the runtime goes before the pool its tasks use, the
  // pool before the database it opened, and the log last. lines_ must follow out_, which its
  // initialiser reads.
  std::shared_ptr<StatementLog> log_ = std::make_shared<StatementLog>();
  testing::IndexDb db_;
  std::optional<db::DbPool> traced_;
  testing::CapturedStream out_;
  progress::StreamScope lines_{out_.get(), out_.get()};
  std::vector<Vector> vectors_;
  Runtime runtime_{RuntimeOptions{2, 2, nullptr}};
};

TEST(HybridSearchRules, ProbeCountIsAnEighthOfTheCellsHeldToFourAndSixtyFour) {
  // The pairs sit on the edges of integer division by eight and of the two bounds: 39 / 8 is 4 and
  // 40 / 8 is 5, the first value above the lower bound; 511 / 8 is 63 and 512 / 8 reaches 64,
  // where larger counts stay.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 4},    {39, 4},   {40, 5},   {64, 8},
                                                                  {100, 12}, {511, 63}, {512, 64}, {4096, 64}};
  for (const auto& [cells, probes] : cases) EXPECT_EQ(probe_count(cells), probes) << cells;
}

TEST(HybridSearchRules, MatchExpressionKeepsOnlyWordsOfLettersAndDigits) {
  // Anything that is neither letter nor digit ends a word, while the accented é counts as a
  // letter. OR passes through unchanged, so a question can still carry a full-text operator.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello, world!", "hello world"},
      {"  \"quoted\" (bracketed)\t-dash- ", "quoted bracketed dash"},
      {"café-au-lait 2024", "café au lait 2024"},
      {"C++ vs. C#", "C vs C"},
      {"cats OR dogs", "cats OR dogs"},
      {"?!... ,;:()\"'", ""},
      {"", ""},
  };
  for (const auto& [question, expression] : cases) {
    EXPECT_EQ(fulltext_match_expression(question), expression) << question;
  }
}

TEST(HybridSearchRules, FusionAddsReciprocalRanksAndKeepsTheFirstContent) {
  // b: 1/62 + 1/61; a: 1/61; c: 1/62.
  ChunkHits first = hits({1, 2});
  ChunkHits second = {{2, "from the second list"}, {3, "c3"}};
  const ChunkHits fused = fuse_ranked_lists(first, second, 3, 0.0);
  EXPECT_EQ(ids_of(fused), (std::vector<std::int64_t>{2, 1, 3}));
  // Chunk 2 has different text in the two lists; the first list's text is kept even though the
  // second list ranks the chunk higher.
  EXPECT_EQ(fused[0].content, "c2");

  EXPECT_EQ(ids_of(fuse_ranked_lists(first, second, 1, 0.0)), (std::vector<std::int64_t>{2}));
  // A chunk in one list only scores at most 1/61, about 0.0164, so the minimum of 0.03 drops all
  // four.
  EXPECT_TRUE(fuse_ranked_lists(hits({1, 2}), hits({3, 4}), 5, 0.03).empty());
  EXPECT_TRUE(fuse_ranked_lists({}, {}, 5, 0.0).empty());
  EXPECT_TRUE(fuse_ranked_lists(first, second, 0, 0.0).empty());
  EXPECT_TRUE(fuse_ranked_lists(first, second, -1, 0.0).empty());
}

TEST(HybridSearchRules, FusionThresholdMatchesTheRankPairs) {
  // With the minimum 0.03 a chunk at rank r1 in one list and r2 in the
  // other survives only while 1/(61 + r1) + 1/(61 + r2) >= 0.03.
  const std::vector<std::pair<int, int>> highest_kept = {{0, 12}, {1, 11}, {2, 9}, {3, 8}, {4, 7}, {5, 6}};
  for (const auto& [r1, r2] : highest_kept) {
    // r2 is the last rank that passes and r2 + 1 the first that fails: for r1 = 0, 1/61 + 1/73 is
    // about 0.0301 and 1/61 + 1/74 about 0.0299.
    for (int other : {r2, r2 + 1}) {
      // A list of r1 + 1 entries has its last one at rank r1, where the shared id 7 goes. Fillers
      // count up from 1000 and 2000, so none is in both lists and each stays under the minimum. Id
      // 7 has to be set after the loops, which overwrite every id.
      ChunkHits first(static_cast<std::size_t>(r1) + 1, ChunkHit{100 + r1, "filler"});
      ChunkHits second(static_cast<std::size_t>(other) + 1, ChunkHit{200 + other, "filler"});
      for (std::size_t i = 0; i < first.size(); ++i) first[i].id = 1000 + static_cast<std::int64_t>(i);
      for (std::size_t i = 0; i < second.size(); ++i) second[i].id = 2000 + static_cast<std::int64_t>(i);
      first.back().id = 7;
      second.back().id = 7;
      const ChunkHits fused = fuse_ranked_lists(first, second, 100, 0.03);
      EXPECT_EQ(ids_of(fused), other == r2 ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{})
          << r1 << "," << other;
    }
  }
  // An id twice in one list collects both terms: 1/61 + 1/62 >= 0.03.
  EXPECT_EQ(ids_of(fuse_ranked_lists(hits({5, 5}), {}, 5, 0.03)), (std::vector<std::int64_t>{5}));
}

TEST_F(HybridSearchTest, PunctuationOnlyRunsNoFullTextStatementAndAnswersFromVectors) {
  const auto doc = db_.add_document();
  const auto near = chunk(doc, "the nearest passage", unit({1.0f}));
  // At a right angle to the query the distance is about 1.414, beyond the exact search's limit of
  // 1.0.
  chunk(doc, "a far passage", unit({0.0f, 1.0f}));

  const HybridHits result = run_hybrid(unit({1.0f}), "?!... (--) \"'");
  ASSERT_TRUE(result.fulltext);
  EXPECT_TRUE(result.fulltext->empty());
  EXPECT_EQ(ids_of(result.vector_hits), std::vector<std::int64_t>{near});
  // The counts show that the full-text half was skipped, not that it ran and found nothing.
  EXPECT_EQ(log_->count_containing("fts_chunks"), 0u);
  EXPECT_EQ(log_->count_containing("v.embedding MATCH"), 1u);
  EXPECT_EQ(ids_of(fuse_ranked_lists(result.vector_hits, *result.fulltext, 5, 0.0)), std::vector<std::int64_t>{near});

  // A question with words does run the full-text statement.
  const HybridHits worded = run_hybrid(unit({1.0f}), "nearest?");
  ASSERT_TRUE(worded.fulltext);
  EXPECT_EQ(ids_of(*worded.fulltext), std::vector<std::int64_t>{near});
  EXPECT_EQ(log_->count_containing("fts_chunks MATCH"), 1u);
}

TEST_F(HybridSearchTest, ExactSearchKeepsDistancesUpToOneEvenWithFewerHitsThanAsked) {
  const auto doc = db_.add_document();
  // Distance exactly 1.0 (cosine 0.5) from the query, and about 1.01.
  const Vector query = unit({0.5f, 0.5f, 0.5f, 0.5f});
  // Both vectors have length 1, so the squared distance is 2 - 2 * 0.5 = 1. For the next chunk the
  // cosine is about 0.49, which gives about 1.02 and a distance near 1.01.
  const auto at_one = chunk(doc, "at one", unit({1.0f}));
  chunk(doc, "just beyond", unit({1.0f, -0.02f}));
  const auto closest = chunk(doc, "closest", unit({0.5f, 0.5f, 0.5f, 0.45f}));
  const auto deleted_doc = db_.add_document(true);
  chunk(deleted_doc, "deleted", query);

  VectorTier tier = VectorTier::kCells;
  const ChunkHits found = vector_chunk_search_blocking(pool(), query, 10, &tier);
  EXPECT_EQ(tier, VectorTier::kExact);
  EXPECT_EQ(ids_of(found), (std::vector<std::int64_t>{closest, at_one}));
  EXPECT_EQ(found[1].content, "at one");
  // With k = 1 the nearest neighbour is the deleted chunk at distance 0. It takes the only place
  // and is filtered out afterwards, so nothing is left although live chunks are near enough.
  EXPECT_EQ(ids_of(vector_chunk_search_blocking(pool(), query, 1)), std::vector<std::int64_t>{});
  EXPECT_EQ(log_->count_containing("pq_codes"), 0u);
}

TEST_F(HybridSearchTest, FullTextRanksByBm25AndSkipsDeletedDocuments) {
  const auto doc = db_.add_document();
  const auto once = chunk(doc, "the harbour opens at dawn for the ferry", std::nullopt);
  const auto twice = chunk(doc, "ferry ferry timetable", std::nullopt);
  chunk(doc, "nothing relevant here", std::nullopt);
  const auto gone = db_.add_document(true);
  chunk(gone, "ferry ferry ferry", std::nullopt);

  auto found = fulltext_chunk_search_blocking(pool(), "Ferry?", 10);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(ids_of(*found), (std::vector<std::int64_t>{twice, once}));
  EXPECT_EQ((*found)[0].content, "ferry ferry timetable");

  // Every word must occur.
  found = fulltext_chunk_search_blocking(pool(), "ferry, timetable!", 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_of(*found), std::vector<std::int64_t>{twice});
  found = fulltext_chunk_search_blocking(pool(), "ferry", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  // SQLite itself would read a negative LIMIT as no limit; here it has to give no hits.
  found = fulltext_chunk_search_blocking(pool(), "ferry", -1);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  // An expression the full-text syntax refuses is the caller's error.
  EXPECT_FALSE(fulltext_chunk_search_blocking(pool(), "ferry OR", 10));
}

// Where the words lie, as the index matches them: folded and stemmed
// ("Damages" for "damage"), every occurrence, none for a word not held; a
// chunk whose text holds the marker bytes itself tells nothing.
TEST_F(HybridSearchTest, WordOffsetsAreWhereTheIndexMatchesEachWord) {
  const auto doc = db_.add_document();
  const auto policy = chunk(doc, "Water damage: the EXCESS for water Damages is 250.", std::nullopt);
  // Two literals, because a hex escape takes in every hex digit that follows: in one piece, the d
  // and a of "damage" would become part of the \x01 escape.
  const std::string holding_marks = std::string("water \x01") + "damage\x02 here";
  const auto marked = chunk(doc, holding_marks, std::nullopt);
  const auto other = chunk(doc, "nothing relevant", std::nullopt);
  const std::vector<std::string> words = {"water", "damage", "roof", "excess"};
  auto found = fulltext_word_offsets(pool(), std::vector<std::int64_t>{other, policy, marked}, words);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0], WordOffsets(4));
  // One list of start offsets per word, in the order of the words: "Water" at 0 and "water" at 29,
  // "damage" at 6 and "Damages" at 35, nothing for "roof", "EXCESS" at 18.
  EXPECT_EQ((*found)[1], (WordOffsets{{0, 29}, {6, 35}, {}, {18}}));
  EXPECT_EQ((*found)[2], WordOffsets(4));
  // One statement per word, none for a word without a letter or digit.
  log_->clear();
  found = fulltext_word_offsets(pool(), std::vector<std::int64_t>{policy}, std::vector<std::string>{"water", "--"});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0], (WordOffsets{{0, 29}, {}}));
  EXPECT_EQ(log_->count_containing("highlight("), 1u);
}

TEST_F(HybridSearchTest, FullTextKeepsTheRankingWhenItsBestMatchesAreDeletedOrTied) {
  const auto doc = db_.add_document();
  const auto best = chunk(doc, "ferry ferry boat", std::nullopt);
  std::vector<std::int64_t> tied;
  for (int i = 0; i < 5; ++i) tied.push_back(chunk(doc, "ferry boat", std::nullopt));
  // Better matches than any live one, more than the search ranks first for
  // a limit of 2.
  const auto gone = db_.add_document(true);
  for (int i = 0; i < 10; ++i) chunk(gone, "ferry ferry ferry", std::nullopt);

  // Equal scores come in insertion order, so a limit that cuts through the tied group, such as 4,
  // has one right answer. A limit of 10 gets the six live matches and no deleted one.
  const struct {
    std::int32_t limit;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {1, {best}},
      {2, {best, tied[0]}},
      {4, {best, tied[0], tied[1], tied[2]}},
      {10, {best, tied[0], tied[1], tied[2], tied[3], tied[4]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto found = fulltext_chunk_search_blocking(pool(), "ferry", c.limit);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(ids_of(*found), c.ids);
  }
}

TEST_F(HybridSearchTest, ChunkFoundByBothHalvesIsFusedOnceAndDeletedDocumentsNeverAppear) {
  const auto doc = db_.add_document();
  const Vector query = unit({1.0f});
  const auto both = chunk(doc, "lighthouse keeper logbook", query);
  const auto text_only = chunk(doc, "the old lamp of the lighthouse on the northern cape", std::nullopt);
  const auto vector_only = chunk(doc, "unrelated words", unit({1.0f, 0.3f}));
  const auto gone = db_.add_document(true);
  chunk(gone, "lighthouse lighthouse", query);

  const HybridHits result = run_hybrid(query, "lighthouse");
  ASSERT_TRUE(result.fulltext);
  EXPECT_EQ(ids_of(result.vector_hits), (std::vector<std::int64_t>{both, vector_only}));
  EXPECT_EQ(ids_of(*result.fulltext), (std::vector<std::int64_t>{both, text_only}));

  // Rank 0 in both lists scores 2/61 (about 0.03279): kept at 0.0327, not at
  // 0.0328, and present once.
  const ChunkHits fused = fuse_ranked_lists(result.vector_hits, *result.fulltext, 10, 0.0);
  EXPECT_EQ(std::count_if(fused.begin(), fused.end(), [&](const ChunkHit& h) { return h.id == both; }), 1);
  EXPECT_EQ(fused.front().id, both);
  // The other two chunks each stand at rank 1 of one list and tie at 1/62, so the size is checked
  // but not their order.
  EXPECT_EQ(fused.size(), 3u);
  EXPECT_EQ(ids_of(fuse_ranked_lists(result.vector_hits, *result.fulltext, 5, 0.0327)),
            std::vector<std::int64_t>{both});
  EXPECT_TRUE(fuse_ranked_lists(result.vector_hits, *result.fulltext, 5, 0.0328).empty());
}

TEST_F(HybridSearchTest, RerankOrdersByExactDistanceAndDropsDeletedChunks) {
  const auto doc = db_.add_document();
  const Vector query = unit({1.0f});
  const auto far = chunk(doc, "far", unit({1.0f, 1.0f}));
  const auto near = chunk(doc, "near", unit({1.0f, 0.1f}));
  const auto mid = chunk(doc, "mid", unit({1.0f, 0.5f}));
  const auto gone = chunk(db_.add_document(true), "gone", query);
  // The approximate distances play no part in the order.
  const std::vector<PqScore> candidates = {{far, 0.0f}, {gone, 0.1f}, {mid, 0.2f}, {near, 0.3f}, {999, 0.0f}};

  EXPECT_EQ(ids_of(rerank_chunk_candidates_blocking(pool(), candidates, query, 10)),
            (std::vector<std::int64_t>{near, mid, far}));
  EXPECT_EQ(ids_of(rerank_chunk_candidates_blocking(pool(), candidates, query, 2)),
            (std::vector<std::int64_t>{near, mid}));

  std::promise<ChunkHits> promise;
  rerank_chunk_candidates(runtime_, pool(), {}, query, 10, [&](ChunkHits h) { promise.set_value(std::move(h)); });
  EXPECT_TRUE(promise.get_future().get().empty());
  // Two statements for three calls: the empty candidate list is answered through the callback
  // without running this one.
  EXPECT_EQ(log_->count_containing("CROSS JOIN document_chunks c"), 2u);
}

TEST_F(HybridSearchTest, CodebookOnlySearchesEveryCodeAndFallsToExactWithoutCodes) {
  const auto doc = db_.add_document();
  vectors_ = testing::clustered_vectors(300, 7, 5);
  const auto ids = db_.add_chunks(doc, vectors_);
  ASSERT_TRUE(pq::pq_train(db_.pool()));

  VectorTier tier = VectorTier::kExact;
  ChunkHits found = vector_chunk_search_blocking(pool(), vectors_[42], 5, &tier);
  EXPECT_EQ(tier, VectorTier::kCodes);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].id, ids[42]);

  // A codebook with no code at all: the exact search answers.
  ASSERT_TRUE(db_.connection()->execute("DELETE FROM pq_codes"));
  found = vector_chunk_search_blocking(pool(), vectors_[42], 5, &tier);
  EXPECT_EQ(tier, VectorTier::kExact);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, ids[42]);
}

TEST_F(HybridSearchTest, TrainedIndexProbesCellsAndNeverFallsThrough) {
  const auto ids = train_index(300);
  VectorTier tier = VectorTier::kExact;
  ChunkHits found = vector_chunk_search_blocking(pool(), vectors_[7], 5, &tier);
  EXPECT_EQ(tier, VectorTier::kCells);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].id, ids[7]);

  // Probed cells that hold no code: no hit, and no other way is tried.
  const std::size_t before = log_->count_containing("vec_embeddings v");
  // The value has to be a cell number and not NULL: codes without a cell are still found, as the
  // next test shows, while codes in a cell that is not probed are not.
  ASSERT_TRUE(db_.connection()->execute("UPDATE pq_codes SET cell_id = 100000"));
  found = vector_chunk_search_blocking(pool(), vectors_[7], 5, &tier);
  EXPECT_EQ(tier, VectorTier::kCells);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(log_->count_containing("vec_embeddings v"), before);
}

TEST_F(HybridSearchTest, ChunkAddedAfterTrainingWithoutACellIsStillFound) {
  train_index(300);
  const auto codebook = pq::load_pq_codebook(db_.pool());
  ASSERT_TRUE(codebook);
  // A vector unlike the trained clusters, coded as the codebook command
  // writes codes: without a cell.
  const Vector late = unit({0.2f, -0.9f, 0.3f});
  const auto id = chunk(db_.add_document(), "added later", late);
  const auto code = pq::pq_encode(late, *codebook);
  ASSERT_TRUE(code);
  ASSERT_TRUE(
      db_.connection()->execute("INSERT INTO pq_codes (generation, chunk_id, codes) VALUES "
                                "((SELECT current_generation FROM pq_index_state), ?1, ?2)",
                                id, std::vector<std::uint8_t>(code->begin(), code->end())));

  VectorTier tier = VectorTier::kExact;
  std::promise<ChunkHits> promise;
  vector_chunk_search(runtime_, pool(), late, 3, [&](ChunkHits h) { promise.set_value(std::move(h)); });
  const ChunkHits found = promise.get_future().get();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, id);
  EXPECT_EQ(found[0].content, "added later");
  (void)vector_chunk_search_blocking(pool(), late, 3, &tier);
  // The callback form above was called without a tier argument, so the blocking call repeats the
  // search to learn the tier.
  EXPECT_EQ(tier, VectorTier::kCells);
}

}  // namespace
}  // namespace kestro::search
