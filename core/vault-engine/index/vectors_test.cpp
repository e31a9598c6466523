/*
 * Checks the embedding-vector transforms against small hand-worked inputs, and the
 * product-quantisation scoring also against random data from fixed seeds. Inputs that break a size
 * rule must come back as an error, while an empty but valid answer must come back as a success.
 * Numbered vectors carry their own index, so a picked copy can be traced to its source. The
 * scoring tests build a codebook and a query, then hold the plain loop, the per-query table and
 * its batch form to the same result. Where the exact float matters they compare bit patterns
 * instead of values.
 */
#include "core/vault-engine/index/vectors.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::vector {
namespace {

using ::testing::ElementsAre;

// Vectors whose first component is their index, so a copy shows its source.
std::vector<Vector> numbered(std::size_t n) {
  std::vector<Vector> out;
  // A float holds every whole number up to 2^24 exactly, so the index survives this cast and the
  // cast back in sources(), even for the 100,000 vectors of the largest test.
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<float>(i), 0.5f});
  return out;
}

// Reads the source index back from component 0, so it works only on non-empty vectors made by
// numbered().
std::vector<std::size_t> sources(const std::vector<Vector>& picked) {
  std::vector<std::size_t> out;
  for (const auto& v : picked) out.push_back(static_cast<std::size_t>(v[0]));
  return out;
}

TEST(DecodeEmbeddingBlob, ReadsWholeLittleEndianFloatsAndIgnoresTheTail) {
  // 1.0f is 0x3f800000, -2.5f is 0xc0200000.
  const std::string one_and_tail("\x00\x00\x80\x3f\x01\x02\x03", 7);
  // The explicit lengths keep the zero bytes, at which a string made from a bare literal would
  // end. Here 7 bytes give floor(7 / 4) = 1 float.
  EXPECT_THAT(decode_embedding_blob(one_and_tail), ElementsAre(1.0f));
  const std::string two("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8);
  EXPECT_THAT(decode_embedding_blob(two), ElementsAre(1.0f, -2.5f));
  EXPECT_TRUE(decode_embedding_blob(std::string_view()).empty());
  EXPECT_TRUE(decode_embedding_blob(std::string_view("abc", 3)).empty());

  const Vector v = {0.0f, -0.0f, 3.25f, std::numeric_limits<float>::infinity(), 1e-40f};
  const Vector back = decode_embedding_blob(encode_embedding_blob(v));
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Compares bits because -0.0f == 0.0f holds, so a lost sign would pass an ordinary comparison.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i]));
  }
}

TEST(DecodeEmbeddingBlob, OnlyFull384FloatVectorsCountAsEmbeddings) {
  // 384 floats take 1536 bytes. 1532 bytes decode to 383 floats and 1540 to 385, both refused,
  // while 1539 still decode to 384 because the three odd bytes are ignored.
  EXPECT_FALSE(is_full_embedding(decode_embedding_blob(std::string(1532, '\0'))));
  EXPECT_TRUE(is_full_embedding(decode_embedding_blob(std::string(1536, '\0'))));
  EXPECT_TRUE(is_full_embedding(decode_embedding_blob(std::string(1539, '\0'))));
  EXPECT_FALSE(is_full_embedding(decode_embedding_blob(std::string(1540, '\0'))));
}

TEST(InitialCentroids, CopyStridedVectors) {
  struct Case {
    const char* member;
    std::size_t n, k;
    std::vector<std::size_t> expected;
  };
  // For n = 10 and k = 4 the step is 10 / 4 = 2, giving 0, 2, 4, 6 and never reaching the last
  // vectors. For topic with n = 3 and k = 4 the quotient 0 is raised to 1, and index 3 is clamped
  // to 2.
  const std::vector<Case> cases = {
      {"topic", 10, 4, {0, 2, 4, 6}},
      {"topic", 5, 4, {0, 1, 2, 3}},
      {"topic", 3, 4, {0, 1, 2, 2}},  // more clusters than vectors: the last repeats
      {"topic", 1, 1, {0}},
      {"pq", 3, 256, {0, 1, 2}},
      {"pq", 10, 4, {0, 2, 4, 6}},
      {"pq", 0, 256, {}},
      {"ivf", 10, 4, {0, 2, 4, 6}},
      {"ivf", 3, 256, {0, 1, 2}},
      {"ivf", 5, 0, {0}},  // at least one start point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.member << " n=" << c.n << " k=" << c.k);
    const auto vectors = numbered(c.n);
    const std::string member = c.member;
    auto picked = member == "topic" ? pick_initial_centroids(vectors, c.k)
                  : member == "pq"  ? pick_pq_initial_centroids(vectors, c.k)
                                    : pick_ivf_initial_centroids(vectors, c.k);
    ASSERT_TRUE(picked.has_value()) << picked.error().message;
    EXPECT_EQ(sources(*picked), c.expected);
    // sources() looks at the first component only, so the length shows that whole vectors were
    // copied.
    for (const auto& v : *picked) EXPECT_EQ(v.size(), 2u);
  }
}

TEST(InitialCentroids, LargeInvertedFileRunStridesByNOverK) {
  const auto vectors = numbered(100000);
  auto picked = pick_ivf_initial_centroids(vectors, 316);
  ASSERT_TRUE(picked.has_value());
  const auto idx = sources(*picked);
  ASSERT_EQ(idx.size(), 316u);
  EXPECT_EQ(idx[0], 0u);
  EXPECT_EQ(idx[1], 316u);
  EXPECT_EQ(idx[2], 632u);
  // The step is 100000 / 316 = 316 rounded down, so the last start point is 315 * 316 = 99540 and
  // the clamp to n - 1 is not needed.
  EXPECT_EQ(idx.back(), 99540u);
}

TEST(InitialCentroids, RefuseInputsThatWouldIndexPastTheVectors) {
  const auto none = numbered(0);
  const auto some = numbered(3);
  // With no vectors, n - 1 would wrap round in unsigned arithmetic, and with k = 0 the step n / k
  // would divide by zero. The table above holds the two cases that succeed instead: pq without
  // vectors and ivf with k = 0.
  EXPECT_FALSE(pick_initial_centroids(none, 4).has_value());
  EXPECT_FALSE(pick_initial_centroids(some, 0).has_value());
  EXPECT_FALSE(pick_pq_initial_centroids(some, 0).has_value());
  EXPECT_FALSE(pick_ivf_initial_centroids(none, 4).has_value());
}

TEST(ClusterMembers, KeepAssignedVectorsInOrder) {
  // The ids start at 10 so that they can't be mistaken for positions, which are what the
  // assignment list is indexed by.
  const std::vector<IdVector> pairs = {{10, {1.0f}}, {11, {2.0f}}, {12, {3.0f}}, {13, {4.0f}}};
  const Assignments assignment = {1, 0, 1, 0, 7};  // longer than the vectors is fine

  auto members = collect_cluster_members(pairs, assignment, 1);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ(&(*members)[0].get(), &pairs[0].second);  // references, not copies
  EXPECT_EQ(&(*members)[1].get(), &pairs[2].second);

  // A cluster nobody belongs to is a success with an empty list, not an error.
  auto empty = collect_cluster_members(pairs, assignment, 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const Assignments short_list = {0, 0};
  EXPECT_FALSE(collect_cluster_members(pairs, short_list, 0).has_value());
}

TEST(ClusterMembers, IndicesWithinTheRange) {
  const Assignments assignment = {2, 0, 2, 2, 1};
  EXPECT_THAT(*collect_cluster_member_indices(assignment, 0, 5, 2), ElementsAre(0u, 2u, 3u));
  // The end is exclusive: index 3 also holds cluster 2 but is left out.
  EXPECT_THAT(*collect_cluster_member_indices(assignment, 0, 3, 2), ElementsAre(0u, 2u));
  EXPECT_TRUE(collect_cluster_member_indices(assignment, 0, 5, 3)->empty());
  EXPECT_FALSE(collect_cluster_member_indices(assignment, 0, 6, 2).has_value());
}

TEST(FusedResults, KeepScoresAtOrAboveTheMinimum) {
  // 1 / 61 is about 0.0164 and falls below the minimum of 0.03; twice that is about 0.0328 and
  // passes.
  const double first_in_one = 1.0 / 61;
  const double first_in_both = 1.0 / 61 + 1.0 / 61;
  FusedScores fused;
  fused[1] = {first_in_one, "one list"};
  fused[2] = {first_in_both, "both lists"};
  fused[3] = {0.03, "exactly the minimum"};
  fused[4] = {std::nan(""), "not a number"};
  fused[5] = {-std::numeric_limits<double>::infinity(), "minus infinity"};

  auto kept = collect_fused_results(std::move(fused), 0.03);
  // The results follow the unordered map's iteration order, which is unspecified, so they are
  // sorted by key before being checked by position.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (FusedResult{"both lists", 2, first_in_both}));
  EXPECT_EQ(kept[1], (FusedResult{"exactly the minimum", 3, 0.03}));

  FusedScores nan_min;
  nan_min[1] = {1.0, "x"};
  // Every comparison with NaN is false, so a NaN minimum keeps nothing, whatever the score.
  EXPECT_TRUE(collect_fused_results(std::move(nan_min), std::nan("")).empty());
}

// A codebook with `count` centroids per subspace, each of `dim` floats.
PQCodebook random_codebook(std::mt19937& rng, std::size_t count, std::size_t dim) {
  // The generator is taken by reference, so successive calls give different codebooks. The
  // distribution's values may differ between standard libraries, so the tests rely on relations
  // between results, not on particular draws.
  std::normal_distribution<float> dist(0.0f, 1.0f);
  PQCodebook book;
  book.centroids.resize(kPqSubspaces);
  for (auto& subspace : book.centroids) {
    for (std::size_t c = 0; c < count; ++c) {
      Vector v(dim);
      for (auto& x : v) x = dist(rng);
      subspace.push_back(std::move(v));
    }
  }
  return book;
}

TEST(PqScoring, QueryEqualToTheNamedCentroidsScoresZero) {
  std::mt19937 rng(7);
  const PQCodebook book = random_codebook(rng, 3, kPqSubDim);
  const std::vector<std::uint8_t> code = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0};
  Vector query;
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    const auto& c = book.centroids[s][code[s]];
    // Joining the 16 named centroids of 24 floats gives the 384 floats a query needs. Each
    // difference is then x - x, so the sum is exactly zero and needs no tolerance.
    query.insert(query.end(), c.begin(), c.end());
  }
  auto plain = pq_code_distance(code, book, query);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 0.0f);
  auto table = PqDistanceTable::build(book, query);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table->distance(code), 0.0f);
}

TEST(PqScoring, RefusesCodesAndQueriesThatBreakTheSizes) {
  std::mt19937 rng(1);
  const PQCodebook book = random_codebook(rng, 3, kPqSubDim);
  const Vector query(kEmbeddingDim, 0.25f);
  auto table = PqDistanceTable::build(book, query);
  ASSERT_TRUE(table.has_value());

  std::vector<std::uint8_t> bad(16, 0);
  bad[5] = 200;
  // Both scoring paths must report the same message, naming the byte, its subspace and the number
  // of centroids there.
  for (const auto& result : {pq_code_distance(bad, book, query), table->distance(bad)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "PQ code names centroid 200 of subspace 5, but the codebook has 3");
  }
  for (std::size_t len : {15u, 17u, 0u}) {
    const std::vector<std::uint8_t> code(len, 0);
    EXPECT_FALSE(pq_code_distance(code, book, query).has_value()) << len;
    EXPECT_FALSE(table->distance(code).has_value()) << len;
  }
  const Vector short_query(383, 0.0f);
  const std::vector<std::uint8_t> zero(16, 0);
  EXPECT_FALSE(pq_code_distance(zero, book, short_query).has_value());
  EXPECT_FALSE(PqDistanceTable::build(book, short_query).has_value());
  // Works on a copy so that the shared codebook keeps its 16 subspaces.
  PQCodebook few_subspaces = book;
  few_subspaces.centroids.resize(15);
  EXPECT_FALSE(pq_code_distance(zero, few_subspaces, query).has_value());
  EXPECT_FALSE(PqDistanceTable::build(few_subspaces, query).has_value());
}

TEST(PqScoring, TableGivesTheSameBitsAsThePlainLoop) {
  std::mt19937 rng(42);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  // The standard doesn't allow a byte type for this distribution, so it draws int and each value
  // is narrowed afterwards.
  std::uniform_int_distribution<int> byte(0, 255);
  // A trained-size codebook, plus ones whose centroids are shorter or longer
  // than 24 floats (only the first min(24, |C|) floats count).
  for (std::size_t dim : {kPqSubDim, std::size_t{7}, std::size_t{30}}) {
    // 256 centroids per subspace make every byte value valid and the table full, which
    // full_distances() relies on because it makes no checks.
    const PQCodebook book = random_codebook(rng, 256, dim);
    for (int q = 0; q < 5; ++q) {
      // The three extra floats show that a longer query is accepted; scoring reads only the first
      // 384.
      Vector query(kEmbeddingDim + 3);
      for (auto& x : query) x = dist(rng);
      auto table = PqDistanceTable::build(book, query);
      ASSERT_TRUE(table.has_value());
      // 2,003 codes one after another: the batch form scores eight at a
      // time and the last three alone.
      std::vector<std::uint8_t> codes(2003 * 16);
      for (auto& b : codes) b = static_cast<std::uint8_t>(byte(rng));
      std::vector<float> batch(2003);
      table->full_distances(codes.data(), 2003, batch.data());
      for (std::size_t i = 0; i < 2003; ++i) {
        const std::span<const std::uint8_t> code(codes.data() + i * 16, 16);
        const float plain = *pq_code_distance(code, book, query);
        const float fast = *table->distance(code);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(plain), std::bit_cast<std::uint32_t>(fast))
            << "dim " << dim << " code " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(plain), std::bit_cast<std::uint32_t>(batch[i]))
            << "dim " << dim << " code " << i;
      }
    }
  }
}

TEST(PqScoring, SumsSubspacesInSinglePrecisionInOrder) {
  // Subspace 0 contributes 2^24, every other subspace 1: in single precision
  // each +1 is lost against 2^24, so the total stays 2^24 (a double sum, or
  // one in another order, would give 2^24 + 15).
  PQCodebook book;
  book.centroids.assign(kPqSubspaces, std::vector<Vector>{Vector(kPqSubDim, 0.0f)});
  book.centroids[0][0][0] = 4096.0f;  // (0 - 4096)^2 = 2^24
  Vector query(kEmbeddingDim, 0.0f);
  for (std::size_t s = 1; s < kPqSubspaces; ++s) query[kPqSubDim * s] = 1.0f;
  const std::vector<std::uint8_t> code(16, 0);
  // 2^24 + 1 lies halfway between two neighbouring floats and rounds to the even one, 2^24, so
  // each of the 15 additions leaves the total unchanged.
  EXPECT_EQ(*pq_code_distance(code, book, query), 16777216.0f);
}

TEST(SquaredL2Prefix, ComparesOverTheShorterLength) {
  const Vector query = {1.0f, 2.0f, 3.0f, 4.0f};
  const Vector stored = decode_embedding_blob(encode_embedding_blob(Vector{0.0f, 0.0f}) + "xy");
  ASSERT_EQ(stored.size(), 2u);  // a 10-byte blob reads as two floats
  // Only two components are compared: 1 * 1 + 2 * 2 = 5. The query's 3 and 4 add nothing, and
  // swapping the arguments gives the same sum.
  EXPECT_EQ(squared_l2_prefix(query, stored), 5.0f);
  EXPECT_EQ(squared_l2_prefix(stored, query), 5.0f);
  // With nothing to compare the sum stays at its starting zero, the same result as for identical
  // vectors.
  EXPECT_EQ(squared_l2_prefix(query, Vector{}), 0.0f);
  EXPECT_EQ(squared_l2_prefix(query, query), 0.0f);
}

}  // namespace
}  // namespace kestro::vector
