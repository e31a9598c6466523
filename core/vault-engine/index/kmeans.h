// Lloyd's k-means with fixed start points, shared by the coarse inverted-file
// trainer and the product-quantisation subspace trainer.
//
// Every distance is the squared Euclidean distance in single precision,
// summed in dimension order from zero, and every centroid is the
// single-precision sum of its members in member order divided by their count:
// the same bits on every machine, so a stored index can be reproduced. The
// inner loops score several centroids at once, one centroid per vector lane,
// which keeps each lane's sum in that order.
//
// Pure functions; any thread may call them. Work may be split over several
// threads (the result does not depend on how many).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "core/vault-engine/index/vectors.h"

namespace kestro::pq {

using vector::Vector;

// Rows of `dim` floats, row i starting at data + i * stride (stride >= dim):
// a whole matrix, or one subspace of it.
struct RowMatrix {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t dim = 0;
  std::size_t stride = 0;
  const float* row(std::size_t i) const { return data + i * stride; }
};

// Vectors laid out for scoring against many rows: blocks of eight centroids,
// dimension-major inside a block.
class PackedCentroids {
 public:
  PackedCentroids() = default;
  // Every centroid must have at least `dim` floats; only the first `dim` count.
  PackedCentroids(std::span<const Vector> centroids, std::size_t dim);

  std::size_t size() const { return count_; }
  std::size_t dim() const { return dim_; }

  // The id of the centroid nearest to x[0..dim): centroid 0 first, a later
  // one only when strictly nearer, so the lowest id wins a tie and a NaN
  // distance never wins.
  std::size_t nearest(const float* x) const;
  // The squared distance from x[0..dim) to every centroid, in id order.
  void distances(const float* x, float* out) const;

 private:
  std::vector<float> packed_;
  std::size_t count_ = 0;
  std::size_t dim_ = 0;
  std::size_t blocks_ = 0;
};

struct KMeansControl {
  // Threads for the assignment step; 0 or 1 runs on the caller's thread.
  std::size_t threads = 1;
  // Checked between iterations and between blocks of rows; a cancelled run
  // fails with kCancelled.
  const CancelToken* cancel = nullptr;
};

// Start centroid j (j < c) is a copy of row min(j * s, n - 1), with
// c = min(n, k) raised to 1 and s = n / c when c < n, else 1. No rows give
// no starts.
std::vector<Vector> strided_start_rows(const RowMatrix& rows, std::size_t k);

// At most `iterations` rounds of assign-then-recompute from `starts`; stops
// early after an assignment that changes nothing (every row counts as
// assigned to centroid 0 before the first round). A centroid that receives no
// row keeps its position. Needs rows.dim floats in every start; with no rows
// or no starts the starts come back unchanged.
Result<std::vector<Vector>> lloyd_kmeans(const RowMatrix& rows, std::vector<Vector> starts, std::size_t iterations,
                                         const KMeansControl& control = {});

// The nearest centroid of every row, with the tie rule of
// PackedCentroids::nearest, split over control.threads.
Result<std::vector<std::uint32_t>> assign_rows(const RowMatrix& rows, const PackedCentroids& centroids,
                                               const KMeansControl& control = {});

}  // namespace kestro::pq
