/*
 * Checks product quantisation from the bottom up: packed distances, k-means, codebook training,
 * encoding, the stored JSON form, and finally loading and scanning through a test database.
 * Expected values are worked by hand or computed with plain scalar loops, and mostly compared
 * exactly, because ties and rounding decide which centroid a code names. Inputs come from fixed
 * seeds, so a failure can be repeated.
 */
#include "core/vault-engine/index/pq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/json/record.h"
#include "core/vault-engine/index/kmeans.h"
#include "tests/support/index_test_db.h"

namespace kestro::pq {
namespace {

using vector::kEmbeddingDim;

// One generator fills the vectors in turn, so a seed fixes the whole set. The standard leaves the
// distribution's exact algorithm to the library, so expected values should be computed from these
// numbers and not written down as constants.
std::vector<Vector> random_vectors(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Vector> out(n, Vector(dim));
  for (auto& v : out) {
    for (float& f : v) f = u(rng);
  }
  return out;
}

// Lays the vectors end to end as RowMatrix expects. The matrix points into the result, which
// therefore has to stay alive as long as the matrix is used.
std::vector<float> flatten(const std::vector<Vector>& vectors) {
  std::vector<float> flat;
  for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
  return flat;
}

// A full codebook whose centroids are random.
PQCodebook random_codebook(std::uint32_t seed) {
  PQCodebook cb;
  // Subspace s uses seed + s, so the 16 subspaces differ and reading the wrong one shows up as a
  // wrong distance.
  for (std::size_t s = 0; s < 16; ++s) cb.centroids.push_back(random_vectors(256, 24, seed + s));
  return cb;
}

TEST(PackedCentroidsTest, DistancesAreTheScalarSumsBitForBit) {
  for (const std::size_t dim : {1u, 24u, 384u}) {
    // Mixes multiples of eight with other counts, so that a layout which groups centroids is tried
    // with both full and partly filled groups.
    for (const std::size_t count : {1u, 8u, 13u, 37u, 64u}) {
      const auto centroids = random_vectors(count, dim, 7);
      const auto queries = random_vectors(5, dim, 11);
      const PackedCentroids packed(centroids, dim);
      for (const auto& q : queries) {
        std::vector<float> got(count);
        packed.distances(q.data(), got.data());
        std::size_t best = 0;
        for (std::size_t j = 0; j < count; ++j) {
          const float want = vector::squared_l2_prefix(q, centroids[j]);
          // Comparing bit patterns is stricter than ==, which takes 0 and -0 as equal. A sum added
          // in another order may round differently and would fail here.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j]), std::bit_cast<std::uint32_t>(want))
              << "dim " << dim << " count " << count << " centroid " << j;
          // The strict comparison keeps the earliest of equally near centroids, the same rule
          // nearest() must follow.
          if (want < vector::squared_l2_prefix(q, centroids[best])) best = j;
        }
        EXPECT_EQ(packed.nearest(q.data()), best);
      }
    }
  }
}

TEST(PackedCentroidsTest, TiesGoToTheLowestIdAndNaNNeverWins) {
  // Seen from the origin, centroids 3 and 7 are both at squared distance 1 and the others at 50,
  // so the tie must go to 3.
  std::vector<Vector> centroids(9, Vector{5.0f, 5.0f});
  centroids[3] = {1.0f, 0.0f};
  centroids[7] = {-1.0f, 0.0f};
  const PackedCentroids packed(centroids, 2);
  const float origin[] = {0.0f, 0.0f};
  EXPECT_EQ(packed.nearest(origin), 3u);

  // The squared distances are NaN, 9 and 4. A comparison with NaN is false, so starting from
  // centroid 0 neither of the others can replace it.
  std::vector<Vector> with_nan = {{std::nanf(""), 0.0f}, {3.0f, 0.0f}, {2.0f, 0.0f}};
  const float x[] = {0.0f, 0.0f};
  // Centroid 0 stays the candidate: nothing is strictly nearer than NaN.
  EXPECT_EQ(PackedCentroids(with_nan, 2).nearest(x), 0u);
  // Now the distances are 81, NaN and 4: the NaN does not displace centroid 0, and centroid 2
  // still wins after it.
  with_nan[0] = {9.0f, 0.0f};
  with_nan[1] = {std::nanf(""), 0.0f};
  EXPECT_EQ(PackedCentroids(with_nan, 2).nearest(x), 2u);
}

TEST(KMeansTest, LloydFromStridedStarts) {
  // The centroids start from strided rows, and `want` is what remains after at most `iterations`
  // recomputations. A `k` above the number of rows is allowed.
  struct Case {
    const char* name;
    std::vector<Vector> rows;
    std::size_t k;
    std::size_t iterations;
    std::vector<Vector> want;
  };
  // In the first case the starts are 0 and 10, which gather {0, 1} and {10, 11} and move to 0.5
  // and 10.5. In the third they are 0 and 5, and 4, 5 and 6 average to 5. In the fourth they are 0
  // and 1: all but row 0 go to the second, whose mean is (100 + 1 + 101 + 2) / 4 = 51.
  const std::vector<Case> cases = {
      // Starts rows 0 and 2; one recomputation, then nothing changes.
      {"two clusters", {{0}, {1}, {10}, {11}}, 2, 20, {{0.5f}, {10.5f}}},
      // Every row is nearest to centroid 0 in the first round: the starts.
      {"all at centroid 0", {{2}, {2}, {2}, {2}}, 2, 20, {{2}, {2}}},
      // The limit stops after the first recomputation.
      {"one iteration", {{0}, {4}, {5}, {6}}, 2, 1, {{0.0f}, {5.0f}}},
      // Start j = row min(j * s, n - 1) with s = 5 / 2 = 2: rows 0 and 2.
      {"stride rounds down", {{0}, {100}, {1}, {101}, {2}}, 2, 1, {{0.0f}, {51.0f}}},
      // More clusters than rows: one centroid per row.
      {"k above n", {{3}, {7}}, 5, 20, {{3}, {7}}},
  };
  for (const auto& c : cases) {
    const auto flat = flatten(c.rows);
    const RowMatrix rows{flat.data(), c.rows.size(), c.rows[0].size(), c.rows[0].size()};
    auto got = lloyd_kmeans(rows, strided_start_rows(rows, c.k), c.iterations);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(KMeansTest, ACentroidNobodyChoosesKeepsItsStart) {
  // Rows 0 and 1 go to the centroid at 0, and rows 2 and 3 to the one at 3. The middle cluster is
  // empty and has no mean, so its centroid must stay instead of becoming a division by zero.
  const std::vector<Vector> data = {{0}, {1}, {2}, {3}};
  const auto flat = flatten(data);
  const RowMatrix rows{flat.data(), 4, 1, 1};
  // Centroid 1 at 100 is never nearest.
  auto got = lloyd_kmeans(rows, {{0.0f}, {100.0f}, {3.0f}}, 20);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1], Vector{100.0f});
}

TEST(KMeansTest, ThreadsDoNotChangeTheResult) {
  const auto data = testing::clustered_vectors(500, 12, 3);
  const auto flat = flatten(data);
  const RowMatrix rows{flat.data(), data.size(), kEmbeddingDim, kEmbeddingDim};
  // Float addition depends on its order, so exact equality with four threads requires sums that
  // are added in an order independent of the thread count.
  auto one = lloyd_kmeans(rows, strided_start_rows(rows, 40), 20, {1, nullptr});
  auto four = lloyd_kmeans(rows, strided_start_rows(rows, 40), 20, {4, nullptr});
  ASSERT_TRUE(one && four);
  EXPECT_EQ(*one, *four);
}

TEST(KMeansTest, ACancelledRunFails) {
  const auto data = random_vectors(50, 4, 1);
  const auto flat = flatten(data);
  const RowMatrix rows{flat.data(), 50, 4, 4};
  CancelToken cancel;
  // Cancelled before the run starts, so the result must be a failure and not the untouched
  // starting centroids.
  cancel.cancel();
  EXPECT_FALSE(lloyd_kmeans(rows, strided_start_rows(rows, 5), 20, {1, &cancel}));
}

TEST(KMeansTest, NoRowsOrNoStartsGiveTheStartsBack) {
  // Has a null data pointer, so with zero rows nothing may be read through it.
  const RowMatrix none{nullptr, 0, 4, 4};
  EXPECT_TRUE(strided_start_rows(none, 8).empty());
  auto got = lloyd_kmeans(none, {{1, 2, 3, 4}}, 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Vector>{{1, 2, 3, 4}}));
  const std::vector<float> flat(8, 1.0f);
  auto empty = lloyd_kmeans(RowMatrix{flat.data(), 2, 4, 4}, {}, 20);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The start has 2 floats and the rows have 4. The mismatch is refused, since distances over 4
  // floats would read past the start's end.
  EXPECT_FALSE(lloyd_kmeans(RowMatrix{flat.data(), 2, 4, 4}, {{1, 2}}, 20));
}

TEST(PqTrainTest, CodebookIsTheSubspaceTrainerPerSubspace) {
  // 300 vectors are enough for 256 centroids in each subspace, which check_full_codebook requires.
  const auto data = testing::clustered_vectors(300, 10, 5);
  auto codebook = train_pq_codebook(std::span<const Vector>(data), kTrainIterations);
  ASSERT_TRUE(codebook) << codebook.error().message;
  ASSERT_TRUE(check_full_codebook(*codebook));
  // The first, a middle and the last subspace; the last covers floats 360 to 383, the end of the
  // vector.
  for (const std::size_t s : {0u, 9u, 15u}) {
    const auto slices = pq_subspace_slices(data, s);
    ASSERT_EQ(slices.size(), data.size());
    // Equal addresses show that a slice is a view into the caller's vector and not a copy, so the
    // vectors must outlive their slices.
    EXPECT_EQ(slices[4].data(), data[4].data() + 24 * s);
    auto subspace = train_pq_subspace(slices, 256, kTrainIterations);
    ASSERT_TRUE(subspace);
    EXPECT_EQ(*subspace, codebook->centroids[s]) << "subspace " << s;
  }
}

TEST(PqEncodeTest, EachByteIsTheNearestCentroidWithTiesToTheLowerByte) {
  const PQCodebook cb = random_codebook(21);
  for (const auto& v : random_vectors(10, kEmbeddingDim, 4)) {
    auto code = pq_encode(v, cb);
    ASSERT_TRUE(code);
    for (std::size_t s = 0; s < 16; ++s) {
      const std::span<const float> slice(v.data() + 24 * s, 24);
      // A plain search as reference: it begins with centroid 0 and moves on only when strictly
      // nearer, so equal distances keep the lower byte.
      std::size_t best = 0;
      for (std::size_t j = 1; j < 256; ++j) {
        if (vector::squared_l2_prefix(slice, cb.centroids[s][j]) <
            vector::squared_l2_prefix(slice, cb.centroids[s][best])) {
          best = j;
        }
      }
      EXPECT_EQ((*code)[s], best);
    }
  }
  PQCodebook tie = cb;
  // Bytes 9 and 200 now name the same point in subspace 2.
  tie.centroids[2][200] = tie.centroids[2][9];
  const Vector on = [&] {
    Vector v(kEmbeddingDim, 0.0f);
    // Subspace 2 begins at float 24 * 2 = 48. The slice equals the shared centroid, so its
    // distance to both bytes is 0 and the lower one, 9, must be chosen.
    std::copy(tie.centroids[2][9].begin(), tie.centroids[2][9].end(), v.begin() + 48);
    return v;
  }();
  EXPECT_EQ((*pq_encode(on, tie))[2], 9);

  EXPECT_FALSE(pq_encode(Vector(383, 0.0f), cb));
  PQCodebook short_book = cb;
  short_book.centroids.pop_back();
  EXPECT_FALSE(pq_encode(Vector(kEmbeddingDim, 0.0f), short_book));
}

TEST(CodebookDocumentTest, RoundTripsAndRefusesEveryOtherShape) {
  const PQCodebook cb = random_codebook(3);
  const std::string text = write_pq_codebook(cb);
  EXPECT_EQ(text.rfind("{\"centroids\":[[[", 0), 0u);
  // The document is meant to be compact, so not even a space after a comma is allowed.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = read_pq_codebook(text);
  ASSERT_TRUE(back);
  // Exact equality holds because the shortest single-precision form of a number reads back as the
  // same float.
  EXPECT_EQ(*back, cb);

  // Applies one change to a fresh copy, so each bad document differs from the good one in a single
  // respect.
  auto with = [&](auto change) {
    PQCodebook copy = cb;
    change(copy);
    return write_pq_codebook(copy);
  };
  // Sizes are tried one below and one above the full shape, at different depths and positions.
  // JSON has no infinity: the writer puts null in its place, which the reader must then refuse.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not JSON", "{\"centroids\":"},
      {"wrong key", "{\"centroid\":[]}"},
      {"15 subspaces", with([](PQCodebook& c) { c.centroids.pop_back(); })},
      {"17 subspaces", with([](PQCodebook& c) { c.centroids.push_back(c.centroids[0]); })},
      {"255 centroids", with([](PQCodebook& c) { c.centroids[4].pop_back(); })},
      {"23 floats", with([](PQCodebook& c) { c.centroids[15][255].pop_back(); })},
      {"25 floats", with([](PQCodebook& c) { c.centroids[0][0].push_back(1.0f); })},
      {"non-finite (null)", with([](PQCodebook& c) { c.centroids[1][1][1] = INFINITY; })},
      {"beyond float range", "{\"centroids\":[[[1e39]]]}"},
  };
  for (const auto& [name, doc] : bad) EXPECT_FALSE(read_pq_codebook(doc)) << name;
}

// Writes code rows directly, without training, so a test can choose lengths and cells that the
// encoder would not produce.
class PqIndexTest : public ::testing::Test {
 protected:
  void put_code(std::int64_t chunk_id, std::vector<std::uint8_t> code, std::optional<std::int64_t> cell) {
    ASSERT_TRUE(db_.connection()->execute("INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (?1, ?2, ?3)",
                                          chunk_id, code, cell));
  }
  testing::IndexDb db_;
};

TEST_F(PqIndexTest, LoaderGivesTheStoredCodebookOrNothing) {
  EXPECT_FALSE(load_pq_codebook(db_.pool()));
  // Valid JSON of the wrong shape gives the same empty result as a missing row; the loader does
  // not tell the two apart.
  db_.set_config(kCodebookKey, "[1,2]");
  EXPECT_FALSE(load_pq_codebook(db_.pool()));
  const PQCodebook cb = random_codebook(8);
  db_.set_config(kCodebookKey, write_pq_codebook(cb));
  auto loaded = load_pq_codebook(db_.pool());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, cb);
}

TEST_F(PqIndexTest, ScanScoresEveryWholeCodeOfTheCellsNearestFirst) {
  const PQCodebook cb = random_codebook(30);
  const Vector query = random_vectors(1, kEmbeddingDim, 99)[0];
  std::mt19937 rng(5);
  // Holds the expected distance of the whole codes alone, so a malformed code returned by the scan
  // makes the sizes differ.
  std::map<std::int64_t, float> want_all;
  std::map<std::int64_t, std::int64_t> cell_of;
  for (std::int64_t id = 1; id <= 40; ++id) {
    std::vector<std::uint8_t> code(16);
    for (auto& b : code) b = static_cast<std::uint8_t>(rng() % 256);
    // The 40 ids spread evenly over cells 0 to 4, eight to a cell.
    const std::int64_t cell = id % 5;
    put_code(id, code, cell);
    want_all[id] = *vector::pq_code_distance(code, cb, query);
    cell_of[id] = cell;
  }
  put_code(41, std::vector<std::uint8_t>(15, 0), 1);  // passed over
  put_code(42, std::vector<std::uint8_t>(17, 0), std::nullopt);

  auto check = [&](std::optional<std::vector<std::int64_t>> cells, std::size_t limit) {
    std::optional<std::span<const std::int64_t>> view;
    if (cells) view = std::span<const std::int64_t>(*cells);
    auto got = scan_pq_codes(db_.pool(), view, query, cb, limit);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::pair<float, std::int64_t>> want;
    for (const auto& [id, d] : want_all) {
      // Mirrors the scan's rule that a missing list and an empty list both select all codes.
      const bool in_cells =
          !cells || cells->empty() || std::find(cells->begin(), cells->end(), cell_of[id]) != cells->end();
      if (in_cells) want.emplace_back(d, id);
    }
    // Pairs sort by distance and then by id, giving the nearest-first order to compare with; the
    // limit is applied after sorting so that it keeps the nearest.
    std::sort(want.begin(), want.end());
    want.resize(std::min(limit, want.size()));
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].chunk_id, want[i].second);
      EXPECT_EQ((*got)[i].distance, want[i].first);
    }
  };
  check(std::nullopt, 100);
  check(std::vector<std::int64_t>{}, 100);  // an empty list reads all codes
  // Cell 3 is named twice, yet its codes must come back once: 16 results for cells 1 and 3, not
  // 24.
  check(std::vector<std::int64_t>{3, 1, 3}, 100);
  // Cell 2 holds eight codes, so here the limit of 3 does the cutting.
  check(std::vector<std::int64_t>{2}, 3);
  check(std::nullopt, 0);

  EXPECT_FALSE(scan_pq_codes(db_.pool(), std::nullopt, Vector(383, 0.0f), cb, 5));
  // Comes last because the table is gone afterwards. The scan must pass on the database's error
  // text instead of answering with an empty list.
  ASSERT_TRUE(db_.connection()->execute("DROP TABLE pq_codes"));
  auto failed = scan_pq_codes(db_.pool(), std::nullopt, query, cb, 5);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("no such table"), std::string::npos);
}

}  // namespace
}  // namespace kestro::pq
