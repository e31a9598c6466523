// Small list transforms over embedding vectors: decoding stored vector
// bytes, k-means start points and cluster members, the rank-fusion filter,
// product-quantisation code scoring and the exact squared distance used to
// re-rank candidates.
//
// Every function is pure and may be called from any thread. Inputs are
// borrowed unless a parameter is an rvalue reference. Where a caller breaks a
// size guarantee the transform indexes with (an assignment list shorter than
// the vectors, a query shorter than an embedding, a code byte naming a
// centroid the codebook lacks), the transform returns an error instead of
// reading past the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/embedding_size.h"

namespace kestro::vector {

using Vector = std::vector<float>;

// Dimension of every vault embedding, and its product-quantisation layout:
// 16 subspaces of 24 consecutive floats, one code byte per subspace.
using db::kEmbeddingDim;
inline constexpr std::size_t kPqSubspaces = 16;
inline constexpr std::size_t kPqSubDim = 24;
inline constexpr std::size_t kPqCodeBytes = 16;

// For each of the 16 subspaces a list of centroids (256 of 24 floats once
// trained). Byte value b of a code for subspace s names centroids[s][b].
struct PQCodebook {
  std::vector<std::vector<Vector>> centroids;
  friend bool operator==(const PQCodebook&, const PQCodebook&) = default;
};

// A vector with the id of the row it came from (a chunk id).
using IdVector = std::pair<std::int64_t, Vector>;

// One cluster index per vector, in vector order.
using Assignments = std::vector<std::size_t>;

// Stored vector bytes: consecutive little-endian floats. floor(size / 4)
// floats are read; a tail of 1 to 3 bytes is ignored.
Vector decode_embedding_blob(std::span<const std::uint8_t> bytes);
Vector decode_embedding_blob(std::string_view bytes);

// The inverse, for writers of vector columns and for tests.
std::string encode_embedding_blob(std::span<const float> vector);

// Start points of the three k-means runs. Centroid i is a copy of vector
// min(i * step, n - 1); the members differ in how many they take and how the
// step is guarded.
//   topic view:      k centroids, step max(1, n / k); needs n >= 1 and k >= 1
//   PQ subspace:     min(n, k) centroids, step n / k when k < n, else 1;
//                    needs k >= 1
//   inverted file:   max(1, min(n, k)) centroids, step n / k' when k' < n,
//                    else 1; needs n >= 1
Result<std::vector<Vector>> pick_initial_centroids(std::span<const Vector> vectors, std::size_t k);
Result<std::vector<Vector>> pick_pq_initial_centroids(std::span<const Vector> vectors, std::size_t k);
Result<std::vector<Vector>> pick_ivf_initial_centroids(std::span<const Vector> vectors, std::size_t k);

// The vectors whose assignment is `cluster`, in input order. The assignment
// list must be at least as long as the vector list.
Result<std::vector<std::reference_wrapper<const Vector>>> collect_cluster_members(
    std::span<const IdVector> vectors, std::span<const std::size_t> assignments, std::size_t cluster);

// Indices j in [begin, end) with assignments[j] == cluster, ascending. `end`
// must not exceed the assignment list.
Result<std::vector<std::size_t>> collect_cluster_member_indices(std::span<const std::size_t> assignments,
                                                                std::size_t begin, std::size_t end,
                                                                std::size_t cluster);

// Fused rank scores per chunk key: (score, chunk text).
using FusedScores = std::unordered_map<std::int64_t, std::pair<double, std::string>>;

struct FusedResult {
  std::string text;
  std::int64_t key = 0;
  double score = 0.0;
  friend bool operator==(const FusedResult&, const FusedResult&) = default;
};

// Keeps the entries scoring at least `min_score` (never a NaN), in the
// map's iteration order; dropped texts are released with the map.
std::vector<FusedResult> collect_fused_results(FusedScores&& fused, double min_score);

// Embedding blobs of exactly kEmbeddingDim floats; other lengths are skipped.
bool is_full_embedding(const Vector& v);

// Copies of every vector of the pairs, in order.
std::vector<Vector> collect_training_vectors(std::span<const IdVector> pairs);

// Approximate distance of one product-quantisation code to the query: per
// subspace s, the single-precision sum over j < min(24, |C|) of
// (q[24s + j] - C[j])^2 with C the centroid the code byte names, then the 16
// subspace sums added in subspace order. Fails when the code is not 16 bytes,
// the query is shorter than 384 floats, the codebook has fewer than 16
// subspaces, or a byte names a centroid the subspace lacks.
Result<float> pq_code_distance(std::span<const std::uint8_t> code, const PQCodebook& codebook,
                               std::span<const float> query);

// The same distances from a per-query table of the subspace sums of every
// centroid, computed once: bit-identical to pq_code_distance because each
// table entry is the very subspace sum the plain loop adds.
class PqDistanceTable {
 public:
  static Result<PqDistanceTable> build(const PQCodebook& codebook, std::span<const float> query);
  // A full table from its 16 x 256 subspace sums, subspace after subspace,
  // computed as build() computes them.
  static PqDistanceTable from_full_sums(std::vector<float> sums);
  // Fails when the code is not 16 bytes or names a missing centroid.
  Result<float> distance(std::span<const std::uint8_t> code) const;

  // Whether every subspace has 256 entries, so that any 16-byte code names
  // centroids of the table.
  bool full() const { return !flat_.empty(); }
  // distance() of a 16-byte code, for a full table: the same sum in the same
  // order, without the checks.
  float full_distance(const std::uint8_t* code) const {
    float total = 0.0f;
    for (std::size_t s = 0; s < kPqSubspaces; ++s) total += flat_[s * 256 + code[s]];
    return total;
  }
  // full_distance() of each of `count` consecutive 16-byte codes into `out`,
  // eight at a time on processors with AVX2: every lane adds the same table
  // entries in the same order from zero, so the sums are the same bits.
  void full_distances(const std::uint8_t* codes, std::size_t count, float* out) const;

 private:
  PqDistanceTable() = default;
  std::vector<std::vector<float>> sums_;  // [subspace][centroid]
  std::vector<float> flat_;               // sums_ in one array, when full
};

// (chunk id, code bytes) with their approximate distance.
struct PqScore {
  std::int64_t chunk_id = 0;
  float distance = 0.0f;
  friend bool operator==(const PqScore&, const PqScore&) = default;
};

// Squared Euclidean distance over the first min(|q|, |e|) components, added
// in index order in single precision from zero.
float squared_l2_prefix(std::span<const float> q, std::span<const float> e);

// A chunk re-ranked by its exact vector.
struct ChunkCandidate {
  std::string content;
  std::int64_t id = 0;
  float distance = 0.0f;
  friend bool operator==(const ChunkCandidate&, const ChunkCandidate&) = default;
};

}  // namespace kestro::vector
