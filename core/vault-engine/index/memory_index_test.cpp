/*
 * Checks that searching the index held in memory agrees with searching the stored rows, and that
 * stored changes reach the next search. The fixture trains an index in a test database, and the
 * same query is then put to both scans, which must return equal lists in equal order. Other tests
 * change the tables, either with plain SQL or through the store and delete calls, and look at the
 * index object, the row counts and the tier the search reports. The last two cover a vault without
 * an index and the exact reranking of candidates. Training has to come before any call that needs
 * a codebook or centroids.
 */
#include "core/vault-engine/index/memory_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "core/vault-engine/index/chunk_vector_store.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/kmeans.h"
#include "core/vault-engine/index/pq.h"
#include "db/sqlite.h"
#include "tests/support/index_test_db.h"

namespace kestro::vault_index {
namespace {

using search::VectorTier;
using vector::kEmbeddingDim;

// Each test gets its own database and output capture from this fixture. Only the tests that call
// train() have an index, and the others rely on its absence.
class MemoryIndexTest : public ::testing::Test {
 protected:
  // A trained index over `n` clustered vectors (some of them twice, so that
  // equal distances occur), with the training threshold lowered to the
  // vault's size.
  void train(std::size_t n) {
    doc_ = db_.add_document();
    vectors_ = testing::clustered_vectors(n, 7, 11);
    // Positions 0 and 1, 9 and 10, 18 and 19 and so on become equal pairs. The write goes to i +
    // 1, so n must not be one more than a multiple of nine; with 400 the last pair is 396 and 397.
    for (std::size_t i = 0; i < n; i += 9) vectors_[i + 1] = vectors_[i];
    ids_ = db_.add_chunks(doc_, vectors_);
    ivf::TrainingOptions options;
    options.threshold = static_cast<std::int64_t>(n);
    ASSERT_EQ(ivf::run_ivf_training(db_.pool(), options), ivf::TrainingOutcome::kTrained) << out_.text();
  }

  // Asks for the index the way a search does, inside a read transaction, so the stamp that is
  // compared and any rows that are read belong to one state of the database. The transaction is
  // declared after the connection and therefore ends before it.
  std::shared_ptr<const MemoryIndex> held() {
    auto c = db_.connection();
    auto read = db::Transaction::begin(c.get());
    EXPECT_TRUE(read);
    auto index = current_memory_index(c.get());
    EXPECT_TRUE(index) << index.error().message;
    return *index;
  }

  std::shared_ptr<const MemoryIndex> fresh() {
    auto c = db_.connection();
    auto index = MemoryIndex::read(c.get());
    EXPECT_TRUE(index) << index.error().message;
    return *index;
  }

  // The scan of the held index gives what the scan of the stored rows gives,
  // in the same order, for every kind of selection.
  void expect_same_scans(const MemoryIndex& index, const std::vector<Vector>& queries) {
    // A failed ASSERT here leaves only this helper, and the calling test carries on with its next
    // statement.
    auto c = db_.connection();
    const auto codebook = pq::load_pq_codebook(c.get());
    ASSERT_TRUE(codebook);
    const auto centroids = ivf::load_ivf_centroids(c.get());
    ASSERT_TRUE(centroids);
    for (const Vector& q : queries) {
      const std::vector<std::int64_t> cells = ivf::nearest_cells(*centroids, q, 4);
      EXPECT_EQ(index.nearest_cells(q, 4), cells);
      // Probing as many cells as there are centroids compares the complete ranking, not just its
      // head.
      EXPECT_EQ(index.nearest_cells(q, centroids->size()), ivf::nearest_cells(*centroids, q, centroids->size()));
      const std::vector<std::int64_t> none;
      // In order: no cell list, an empty cell list, four cells, and the same four with the
      // cell-less codes. The stored scan reads every code for the first two, so the held index has
      // to treat an empty list like a missing one.
      const std::vector<pq::CodeSelection> selections = {{},
                                                         {std::span<const std::int64_t>(none), false},
                                                         {std::span<const std::int64_t>(cells), false},
                                                         {std::span<const std::int64_t>(cells), true}};
      for (std::size_t s = 0; s < selections.size(); ++s) {
        // The largest limit exceeds the number of codes in these tests, so nothing is cut off and
        // the whole ordering is compared. The smaller ones also check which candidates survive the
        // cut, where equal distances make the order matter.
        for (const std::size_t limit : {std::size_t{10}, std::size_t{60}, std::size_t{100000}}) {
          SCOPED_TRACE("selection " + std::to_string(s) + ", limit " + std::to_string(limit));
          const auto stored = pq::scan_pq_codes(c.get(), selections[s], q, *codebook, limit);
          ASSERT_TRUE(stored) << stored.error().message;
          const auto memory = index.scan(selections[s], q, limit);
          ASSERT_TRUE(memory) << memory.error().message;
          EXPECT_EQ(*memory, *stored);
        }
      }
    }
  }

  testing::IndexDb db_;
  testing::CapturedStream out_;
  // Declared after out_ because it is built from that stream and has to be destroyed first.
  progress::StreamScope lines_{out_.get(), out_.get()};
  std::int64_t doc_ = 0;
  std::vector<Vector> vectors_;
  std::vector<std::int64_t> ids_;
};

TEST_F(MemoryIndexTest, ScansGiveTheStoredScansCandidatesInTheSameOrder) {
  train(400);
  // Codes without a cell beside the cells, as the codebook command leaves them.
  {
    auto c = db_.connection();
    ASSERT_TRUE(c->execute("UPDATE pq_codes SET cell_id = NULL WHERE chunk_id % 5 = 0"));
  }
  const auto index = held();
  EXPECT_EQ(index->code_count(), 400u);
  // Each code takes at least 24 bytes, 16 for the code and 8 for its chunk id. That makes 9600
  // bytes for 400 codes, and the settings push the total above it.
  EXPECT_GT(index->memory_bytes(), 400u * 24u);
  expect_same_scans(*index, {vectors_[3], vectors_[200], testing::clustered_vectors(1, 3, 99)[0]});
}

TEST_F(MemoryIndexTest, EveryStoredChangeIsSeenByTheNextSearch) {
  train(300);
  const auto first = held();
  // Compares pointers, so an equal index that had been read a second time would fail here.
  EXPECT_EQ(held(), first) << "an unchanged index is read once";

  // Starts at a value other than the expected one, so the check passes only if the search itself
  // writes the tier.
  VectorTier tier = VectorTier::kExact;
  EXPECT_FALSE(search::vector_chunk_search_blocking(db_.pool(), vectors_[5], 3, &tier).empty());
  EXPECT_EQ(tier, VectorTier::kCells);

  // Written beside the program's writers: a code, the centroids, the codebook.
  const struct {
    const char* what;
    const char* sql;
    VectorTier tier;
  } changes[] = {
      {"a code's cell", "UPDATE pq_codes SET cell_id = cell_id + 1000 WHERE chunk_id % 2 = 0", VectorTier::kCells},
      {"the centroids", "DELETE FROM config WHERE key = 'ivf_centroids'", VectorTier::kCodes},
      {"the codebook", "UPDATE config SET value = 'not a codebook' WHERE key = 'pq16_codebook'", VectorTier::kExact},
  };
  // The changes add up, each working on what the previous one left, so their order matters.
  // Without centroids the search falls back from cells to scanning all codes, and without a
  // readable codebook it falls back to exact search.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    const auto before = held();
    ASSERT_TRUE(db_.connection()->execute(change.sql));
    const auto after = held();
    // `before` is still alive, so a newly loaded index cannot reuse its address and the pointer
    // comparison is reliable.
    EXPECT_NE(after, before);
    EXPECT_NE(after->stamp()->version, before->stamp()->version);
    (void)search::vector_chunk_search_blocking(db_.pool(), vectors_[5], 3, &tier);
    EXPECT_EQ(tier, change.tier);
  }
}

TEST_F(MemoryIndexTest, AStoredVectorGetsItsCodeAndCellInOneWriteAndTheHeldIndexTakesIt) {
  train(300);
  const auto before = held();
  const Vector late = testing::clustered_vectors(1, 2, 77)[0];
  // Added without a vector, so the store call below gives the chunk its first one and its first
  // code.
  const std::int64_t id = db_.add_chunk(doc_, "stored late", std::nullopt);
  {
    auto c = db_.connection();
    ASSERT_TRUE(store_chunk_vector(c.get(), id, late));
  }
  EXPECT_EQ(db_.count("chunk_vectors"), 1);

  // Its code and the nearest cell, in the current generation.
  const auto codebook = pq::load_pq_codebook(db_.pool());
  const auto centroids = ivf::load_ivf_centroids(db_.pool());
  ASSERT_TRUE(codebook && centroids);
  std::optional<testing::IndexDb::CodeRow> row;
  for (const auto& r : db_.codes()) {
    if (r.chunk_id == id) row = r;
  }
  ASSERT_TRUE(row);
  const auto code = pq::pq_encode(late, *codebook);
  ASSERT_TRUE(code);
  EXPECT_EQ(row->codes, std::vector<std::uint8_t>(code->begin(), code->end()));
  const pq::PackedCentroids cells(*centroids, kEmbeddingDim);
  // A cell id is the position of its centroid in the stored list, which is what nearest() returns.
  EXPECT_EQ(row->cell_id, static_cast<std::int64_t>(cells.nearest(late.data())));

  // The held index took the code without reading the index again, and
  // scans as the stored rows do.
  const auto after = held();
  EXPECT_NE(after, before);
  // One more than before, 301 after 300, shows the code was added and no other was lost.
  EXPECT_EQ(after->code_count(), before->code_count() + 1);
  expect_same_scans(*after, {late, vectors_[10]});

  VectorTier tier = VectorTier::kExact;
  const auto found = search::vector_chunk_search_blocking(db_.pool(), late, 3, &tier);
  EXPECT_EQ(tier, VectorTier::kCells);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, id);
  EXPECT_EQ(found[0].content, "stored late");

  // A second vector for the chunk replaces the first everywhere.
  const Vector moved = vectors_[20];
  {
    auto c = db_.connection();
    ASSERT_TRUE(store_chunk_vector(c.get(), id, moved));
  }
  EXPECT_EQ(db_.count("chunk_vectors"), 1);
  // Still 301, the 300 trained vectors and this one: the second store replaced the row instead of
  // adding another.
  EXPECT_EQ(db_.count("vec_embeddings"), 301);
  // `moved` is also the vector of the chunk at position 20, so two chunks now tie at the same
  // distance and their order is compared as well.
  expect_same_scans(*held(), {moved, late});

  // A vector the vector table refuses leaves everything as it was.
  {
    auto c = db_.connection();
    // One float short: 16 subspaces of 24 floats make 384.
    EXPECT_FALSE(store_chunk_vector(c.get(), id, Vector(383, 0.01f)));
  }
  EXPECT_EQ(db_.count("chunk_vectors"), 1);
  expect_same_scans(*held(), {moved});

  // Deleted: no vector, no code, not found.
  {
    auto c = db_.connection();
    ASSERT_TRUE(delete_chunk_vector(c.get(), id));
  }
  EXPECT_EQ(db_.count("chunk_vectors"), 0);
  EXPECT_EQ(db_.count("vec_embeddings"), 300);
  for (const auto& r : db_.codes()) EXPECT_NE(r.chunk_id, id);
  // The query is the deleted vector itself, so a leftover row would rank among the nearest and
  // show up in the ten hits.
  for (const auto& hit : search::vector_chunk_search_blocking(db_.pool(), moved, 10, &tier)) EXPECT_NE(hit.id, id);
}

TEST_F(MemoryIndexTest, WithoutAnIndexAStoredVectorHasNoCodeAndTheExactSearchFindsIt) {
  const auto doc = db_.add_document();
  const Vector v = testing::clustered_vectors(1, 1, 5)[0];
  const std::int64_t id = db_.add_chunk(doc, "alone", std::nullopt);
  {
    auto c = db_.connection();
    ASSERT_TRUE(store_chunk_vector(c.get(), id, v));
  }
  EXPECT_TRUE(db_.codes().empty());
  // Set to a tier that needs an index, so kExact can only come from the search.
  VectorTier tier = VectorTier::kCells;
  const auto found = search::vector_chunk_search_blocking(db_.pool(), v, 1, &tier);
  EXPECT_EQ(tier, VectorTier::kExact);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, id);
}

TEST_F(MemoryIndexTest, RerankReadsEachCandidateByKeyFromEitherStore) {
  const auto doc = db_.add_document();
  const auto vectors = testing::clustered_vectors(40, 3, 21);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // Every other vector as the vault stored them before the plain rows
    // existed; two equal vectors, one in each store.
    const Vector& v = i == 7 ? vectors[6] : vectors[i];
    // Even positions go through store_chunk_vector and odd ones through add_chunk, so the equal
    // vectors at 6 and 7 lie in different stores.
    if (i % 2 == 0) {
      ids.push_back(db_.add_chunk(doc, "c" + std::to_string(i), std::nullopt));
      auto c = db_.connection();
      ASSERT_TRUE(store_chunk_vector(c.get(), ids.back(), v));
    } else {
      ids.push_back(db_.add_chunk(doc, "c" + std::to_string(i), v));
    }
  }
  const std::int64_t no_vector = db_.add_chunk(doc, "no vector", std::nullopt);
  const std::int64_t gone = db_.add_chunk(db_.add_document(true), "gone", std::nullopt);
  {
    auto c = db_.connection();
    // Holds the query vector itself. If this chunk were not dropped it would tie at distance zero
    // with positions 6 and 7 and take one of the first three places.
    ASSERT_TRUE(store_chunk_vector(c.get(), gone, vectors[6]));
  }

  std::vector<vector::PqScore> candidates;
  // All candidates carry the same distance, so the expected order can come only from the exact
  // vectors.
  for (const auto id : ids) candidates.push_back({id, 0.0f});
  candidates.push_back({no_vector, 0.0f});
  candidates.push_back({gone, 0.0f});
  const auto hits = search::rerank_chunk_candidates_blocking(db_.pool(), candidates, vectors[6], 5);
  ASSERT_EQ(hits.size(), 5u);
  // Equal distances: the lower chunk id first.
  EXPECT_EQ(hits[0].id, ids[6]);
  EXPECT_EQ(hits[1].id, ids[7]);
  // Every candidate with a vector is ranked by its exact distance.
  std::vector<std::pair<float, std::int64_t>> expected;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Vector& v = i == 7 ? vectors[6] : vectors[i];
    expected.emplace_back(vector::squared_l2_prefix(vectors[6], v), ids[i]);
  }
  // The pairs are in insertion order, and a stable sort keeps it among equal distances, which
  // matches the rule that the lower id comes first.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t r = 0; r < hits.size(); ++r) EXPECT_EQ(hits[r].id, expected[r].second) << r;

  // The candidates' rows are looked up, never scanned.
  auto c = db_.connection();
  for (const std::string_view sql : {kCandidateVectorsSql, kLiveChunksInOrderSql}) {
    auto plan = c->query("EXPLAIN QUERY PLAN " + std::string(sql), "[1,2]");
    ASSERT_TRUE(plan) << plan.error().message;
    for (const auto& step : *plan) {
      const std::string detail = step.text("detail").value();
      // The id list itself ("j") is read in full.
      if (detail.find("json_each") != std::string::npos || detail.rfind("SCAN j VIRTUAL TABLE", 0) == 0) continue;
      // The vector table's plan 3 is its lookup of one row by key.
      if (detail.rfind("SCAN v VIRTUAL TABLE INDEX 3:", 0) == 0) continue;
      // SQLite's plan says SEARCH for a lookup by key or index and SCAN for a pass over all rows,
      // so any SCAN left here would grow with the vault.
      EXPECT_EQ(detail.find("SCAN"), std::string::npos) << sql << "\n" << detail;
    }
  }
}

}  // namespace
}  // namespace kestro::vault_index
