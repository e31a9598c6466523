/*
 * Groups float rows around centroids by alternating two steps: give each row its nearest centroid,
 * then move each centroid to the mean of its rows. Centroids are first repacked so that eight of
 * them are scored by one vector operation, and each round packs them afresh because the packed
 * form is a copy. The assignment step may be split over threads that write separate ranges of one
 * shared array, while the sums are added up on the calling thread. Cancellation travels from a
 * range of rows through the pass to the caller as a failure.
 */
#include "core/vault-engine/index/kmeans.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/runtime.h"

namespace kestro::pq {
namespace {

// Centroids per block and floats per vector. The packing, the scoring loops and the padded buffers
// all depend on this one value.
constexpr std::size_t kLanes = 8;
// Rows between two looks at the cancellation token.
constexpr std::size_t kCancelCheckRows = 1024;

// Arithmetic on this type works lane by lane, and a plain float operand is spread to all eight
// lanes, so x[t] - c gives eight differences at once.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// Squared distances from x to every centroid of `blocks` consecutive packed
// blocks, into out[0 .. blocks * 8). Each lane adds its terms in dimension
// order from zero, exactly as the scalar loop does; four blocks run side by
// side so their additions overlap. Cloned for AVX2 where the processor has it
// (same operations, same bits).
__attribute__((target_clones("avx2", "default"))) void score_blocks(const float* packed, std::size_t blocks,
                                                                    std::size_t dim, const float* x, float* out) {
  const std::size_t block_floats = dim * kLanes;
  std::size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    const float* p0 = packed + b * block_floats;
    const float* p1 = p0 + block_floats;
    const float* p2 = p1 + block_floats;
    const float* p3 = p2 + block_floats;
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t t = 0; t < dim; ++t) {
      const float xt = x[t];
      Lanes c0, c1, c2, c3;
      // Copied with memcpy because the packed floats come from a std::vector, which does not
      // promise the 32-byte alignment that a direct load through a Lanes pointer would assume.
      std::memcpy(&c0, p0 + t * kLanes, sizeof(Lanes));
      std::memcpy(&c1, p1 + t * kLanes, sizeof(Lanes));
      std::memcpy(&c2, p2 + t * kLanes, sizeof(Lanes));
      std::memcpy(&c3, p3 + t * kLanes, sizeof(Lanes));
      const Lanes d0 = xt - c0;
      const Lanes d1 = xt - c1;
      const Lanes d2 = xt - c2;
      const Lanes d3 = xt - c3;
      a0 += d0 * d0;
      a1 += d1 * d1;
      a2 += d2 * d2;
      a3 += d3 * d3;
    }
    std::memcpy(out + (b + 0) * kLanes, &a0, sizeof(Lanes));
    std::memcpy(out + (b + 1) * kLanes, &a1, sizeof(Lanes));
    std::memcpy(out + (b + 2) * kLanes, &a2, sizeof(Lanes));
    std::memcpy(out + (b + 3) * kLanes, &a3, sizeof(Lanes));
  }
  // Handles the up to three blocks left over from the groups of four, with the same order of
  // additions. With 7 blocks, the loop above scores 0 to 3 and this one 4 to 6.
  for (; b < blocks; ++b) {
    const float* p = packed + b * block_floats;
    Lanes a = {};
    for (std::size_t t = 0; t < dim; ++t) {
      Lanes c;
      std::memcpy(&c, p + t * kLanes, sizeof(Lanes));
      const Lanes d = x[t] - c;
      a += d * d;
    }
    std::memcpy(out + b * kLanes, &a, sizeof(Lanes));
  }
}

bool cancelled(const KMeansControl& control) { return control.cancel != nullptr && control.cancel->cancelled(); }

// Assigns rows [begin, end) and says whether any assignment changed; false
// in `stopped` when cancelled part-way.
bool assign_range(const RowMatrix& rows, const PackedCentroids& centroids, std::size_t begin, std::size_t end,
                  std::uint32_t* assignment, const KMeansControl& control, std::atomic<bool>& stopped) {
  bool changed = false;
  for (std::size_t i = begin; i < end; ++i) {
    // Counted from begin, so each non-empty range looks at the token before its first row and then
    // every 1024 rows. Once one thread sees the cancellation, the shared flag lets the others stop
    // at their next look.
    if ((i - begin) % kCancelCheckRows == 0 && (stopped.load() || cancelled(control))) {
      stopped = true;
      return changed;
    }
    const auto best = static_cast<std::uint32_t>(centroids.nearest(rows.row(i)));
    if (assignment[i] != best) {
      assignment[i] = best;
      changed = true;
    }
  }
  return changed;
}

// One assignment pass over every row; gives whether anything changed.
Result<bool> assign_pass(const RowMatrix& rows, const PackedCentroids& centroids,
                         std::vector<std::uint32_t>& assignment, const KMeansControl& control) {
  std::atomic<bool> stopped{false};
  // Zero threads become one, and there are never more threads than rows. The inner max keeps the
  // upper bound at 1 when there are no rows, since clamp needs low <= high.
  const std::size_t threads = std::clamp<std::size_t>(control.threads, 1, std::max<std::size_t>(1, rows.rows));
  bool changed = false;
  if (threads == 1) {
    changed = assign_range(rows, centroids, 0, rows.rows, assignment.data(), control, stopped);
  } else {
    std::vector<std::thread> pool;
    // char and not bool: vector<bool> packs its elements into shared words, so threads setting
    // neighbouring flags would race.
    std::vector<char> part_changed(threads, 0);
    // Rounded up so that the ranges cover all rows. 5 rows on 4 threads give per = 2 and the
    // ranges 0-2, 2-4, 4-5 and 5-5; the min calls keep the last ones inside the matrix, possibly
    // empty.
    const std::size_t per = (rows.rows + threads - 1) / threads;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t begin = std::min(rows.rows, t * per);
      const std::size_t end = std::min(rows.rows, begin + per);
      pool.emplace_back([&, t, begin, end] {
        part_changed[t] = assign_range(rows, centroids, begin, end, assignment.data(), control, stopped) ? 1 : 0;
      });
    }
    for (auto& th : pool) th.join();
    changed = std::any_of(part_changed.begin(), part_changed.end(), [](char c) { return c != 0; });
  }
  // Looked at only after the joins, when no thread is writing any more. The assignment may be
  // partly updated by then, so a cancelled pass gives no result.
  if (stopped) return fail(kCancelled);
  return changed;
}

}  // namespace

// Float t of centroid j goes to block j / 8, lane j % 8. With dim 24, float 3 of centroid 10 is in
// block 1, lane 2, at index (24 + 3) * 8 + 2 = 218. Unused lanes of the last block stay zero.
PackedCentroids::PackedCentroids(std::span<const Vector> centroids, std::size_t dim)
    : count_(centroids.size()), dim_(dim), blocks_((centroids.size() + kLanes - 1) / kLanes) {
  packed_.assign(blocks_ * dim_ * kLanes, 0.0f);
  for (std::size_t j = 0; j < count_; ++j) {
    const std::size_t block = j / kLanes;
    const std::size_t lane = j % kLanes;
    const Vector& c = centroids[j];
    for (std::size_t t = 0; t < dim_ && t < c.size(); ++t) {
      packed_[(block * dim_ + t) * kLanes + lane] = c[t];
    }
  }
}

void PackedCentroids::distances(const float* x, float* out) const {
  if (count_ == 0) return;
  if (count_ % kLanes == 0) {
    score_blocks(packed_.data(), blocks_, dim_, x, out);
    return;
  }
  // Scoring writes whole blocks, which would run past an `out` that has room for count_ floats
  // only. 12 centroids fill 2 blocks, so 16 scores are made and the first 12 copied.
  std::vector<float> padded(blocks_ * kLanes);
  score_blocks(packed_.data(), blocks_, dim_, x, padded.data());
  std::copy_n(padded.begin(), count_, out);
}

std::size_t PackedCentroids::nearest(const float* x) const {
  if (count_ == 0) return 0;
  // One buffer per thread, reused from row to row: no allocation for each call, and no sharing
  // between the assignment threads.
  thread_local std::vector<float> scores;
  scores.resize(blocks_ * kLanes);
  score_blocks(packed_.data(), blocks_, dim_, x, scores.data());
  std::size_t best = 0;
  float best_distance = scores[0];
  // Stops at count_ and not at the end of the scores: a padding lane holds an all-zero centroid,
  // which could otherwise win with an id that does not exist.
  for (std::size_t j = 1; j < count_; ++j) {
    if (scores[j] < best_distance) {
      best = j;
      best_distance = scores[j];
    }
  }
  return best;
}

std::vector<Vector> strided_start_rows(const RowMatrix& rows, std::size_t k) {
  const std::size_t n = rows.rows;
  if (n == 0) return {};
  const std::size_t count = std::max<std::size_t>(1, std::min(n, k));
  // Spreads the starts over the rows: n = 10 and k = 3 give step 3 and rows 0, 3 and 6. With k = 0
  // one start, row 0, is still returned.
  const std::size_t step = count < n ? n / count : 1;
  std::vector<Vector> out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t idx = std::min(j * step, n - 1);
    const float* r = rows.row(idx);
    out.emplace_back(r, r + rows.dim);
  }
  return out;
}

Result<std::vector<std::uint32_t>> assign_rows(const RowMatrix& rows, const PackedCentroids& centroids,
                                               const KMeansControl& control) {
  std::vector<std::uint32_t> assignment(rows.rows, 0);
  KESTRO_TRY_STATUS(assign_pass(rows, centroids, assignment, control));
  return assignment;
}

Result<std::vector<Vector>> lloyd_kmeans(const RowMatrix& rows, std::vector<Vector> starts, std::size_t iterations,
                                         const KMeansControl& control) {
  std::vector<Vector> centroids = std::move(starts);
  const std::size_t k = centroids.size();
  const std::size_t dim = rows.dim;
  for (const Vector& c : centroids) {
    // Tested before the early return below, so a short start fails even when there are no rows.
    // Floats beyond dim in a longer start are neither read nor changed.
    if (c.size() < dim) return fail("k-means start point is shorter than the rows");
  }
  if (k == 0 || rows.rows == 0) return centroids;
  // Zero is also a valid centroid id. If the first pass finds centroid 0 nearest for all rows, it
  // reports no change and the starts come back unmoved, not averaged.
  std::vector<std::uint32_t> assignment(rows.rows, 0);
  std::vector<float> sums(k * dim);
  std::vector<std::size_t> counts(k);
  for (std::size_t iteration = 0; iteration < iterations; ++iteration) {
    if (cancelled(control)) return fail(kCancelled);
    const PackedCentroids packed(centroids, dim);
    KESTRO_TRY(const bool changed, assign_pass(rows, packed, assignment, control));
    // With the same members the sums and means would come out the same, so another round could not
    // move anything.
    if (!changed) break;
    // Members are added in row order, so each centroid's sums come out the
    // same however the assignment was split.
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < rows.rows; ++i) {
      const std::size_t c = assignment[i];
      float* sum = sums.data() + c * dim;
      const float* r = rows.row(i);
      for (std::size_t t = 0; t < dim; ++t) sum[t] += r[t];
      ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
      // Skipping an empty centroid also avoids 0 / 0, which would fill its position with NaN.
      if (counts[c] == 0) continue;
      const auto count = static_cast<float>(counts[c]);
      for (std::size_t t = 0; t < dim; ++t) centroids[c][t] = sums[c * dim + t] / count;
    }
  }
  return centroids;
}

}  // namespace kestro::pq
