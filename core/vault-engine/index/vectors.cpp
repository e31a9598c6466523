/*
 * Converts embeddings to and from bytes, picks and groups vectors for clustering, filters fused
 * scores, and measures distances either exactly or through product-quantization codes. For codes,
 * a 384-float query is cut into 16 slices of 24, and each code byte names the centroid that stands
 * for its slice. pq_code_distance works this out directly, while PqDistanceTable computes the
 * slice sums once per query so that each further code costs 16 lookups. Both add the slice sums in
 * subspace order, because float addition rounds and another order could change the last bits.
 */
#include "core/vault-engine/index/vectors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include <fmt/core.h>

namespace kestro::vector {
namespace {

// The blob format is 4-byte IEEE floats, and the bit casts below rely on float having exactly that
// layout.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Assembles the value byte by byte, so neither the alignment of p nor the byte order of the
// machine matters. Four readable bytes are required.
float load_le_float(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

// The k-means start points all copy vector min(i * step, n - 1) for i < count.
std::vector<Vector> strided_copies(std::span<const Vector> vectors, std::size_t count, std::size_t step) {
  std::vector<Vector> out;
  out.reserve(count);
  // vectors must not be empty, or this subtraction wraps around; the callers reject or return
  // early on an empty list before coming here.
  const std::size_t last = vectors.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    // i * step can only exceed n - 1 when the step was clamped to 1 and
    // count > n, so the product never overflows for real inputs; guard anyway.
    const std::size_t idx = (step != 0 && i > last / step) ? last : std::min(i * step, last);
    out.push_back(vectors[idx]);
  }
  return out;
}

// One subspace's share of a code's distance: the single-precision sum, in
// index order, over the first min(24, |centroid|) floats. Both the plain
// scorer and the per-query table call this one function, so their sums are
// the same bits.
float subspace_sum(const float* query_slice, const Vector& centroid) {
  // Guards against a short centroid only. query_slice is a bare pointer, so check_pq_inputs has to
  // run first: the last slice starts at 15 * 24 = 360 and needs floats up to 383.
  const std::size_t m = std::min(kPqSubDim, centroid.size());
  float sum = 0.0f;
  for (std::size_t j = 0; j < m; ++j) {
    const float d = query_slice[j] - centroid[j];
    sum += d * d;
  }
  return sum;
}

// These are lower bounds: a longer query or extra subspaces pass, and the surplus is ignored.
// Centroid counts are left to the lookups, since they matter only for the centroid a code names.
Status check_pq_inputs(const PQCodebook& codebook, std::span<const float> query) {
  if (query.size() < kEmbeddingDim) {
    return fail(fmt::format("PQ query has {} floats; {} are needed", query.size(), kEmbeddingDim));
  }
  if (codebook.centroids.size() < kPqSubspaces) {
    return fail(fmt::format("PQ codebook has {} subspaces; {} are needed", codebook.centroids.size(), kPqSubspaces));
  }
  return ok();
}

Status check_code_length(std::span<const std::uint8_t> code) {
  if (code.size() != kPqCodeBytes) {
    return fail(fmt::format("PQ code has {} bytes; {} are needed", code.size(), kPqCodeBytes));
  }
  return ok();
}

Error missing_centroid(std::size_t subspace, std::size_t index, std::size_t available) {
  return Error(
      fmt::format("PQ code names centroid {} of subspace {}, but the codebook has {}", index, subspace, available));
}

}  // namespace

Vector decode_embedding_blob(std::span<const std::uint8_t> bytes) {
  // Integer division drops a trailing partial float, so 10 bytes give 2 floats and fewer than 4
  // give an empty vector.
  const std::size_t n = bytes.size() / 4;
  Vector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = load_le_float(bytes.data() + 4 * i);
  return out;
}

Vector decode_embedding_blob(std::string_view bytes) {
  return decode_embedding_blob(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode_embedding_blob(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    // Lowest byte first, the order load_le_float expects: 1.0f has the bits 0x3F800000 and is
    // written as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFFu);
  }
  return out;
}

// Returns exactly k start points, repeating the last vector when there are too few. With 10
// vectors and k = 4 the step is 2 and indices 0, 2, 4, 6 are taken; with 3 vectors and k = 5 they
// are 0, 1, 2, 2, 2.
Result<std::vector<Vector>> pick_initial_centroids(std::span<const Vector> vectors, std::size_t k) {
  if (vectors.empty() || k == 0) {
    return fail("k-means start points need at least one vector and one cluster");
  }
  const std::size_t step = std::max<std::size_t>(1, vectors.size() / k);
  return strided_copies(vectors, k, step);
}

// Unlike pick_initial_centroids, never repeats an index: 3 vectors with k = 5 give 3 start points,
// so the caller must use the size of the result, not k. No vectors give an empty list, not an
// error.
Result<std::vector<Vector>> pick_pq_initial_centroids(std::span<const Vector> vectors, std::size_t k) {
  if (k == 0) return fail("PQ subspace start points need a count of at least 1");
  const std::size_t n = vectors.size();
  const std::size_t count = std::min(n, k);
  if (count == 0) return std::vector<Vector>{};
  const std::size_t step = k < n ? n / k : 1;
  return strided_copies(vectors, count, step);
}

Result<std::vector<Vector>> pick_ivf_initial_centroids(std::span<const Vector> vectors, std::size_t k) {
  if (vectors.empty()) return fail("inverted-file start points need at least one vector");
  const std::size_t n = vectors.size();
  // k = 0 is raised to one start point, which is vector 0; a k above n is lowered to n.
  const std::size_t count = std::max<std::size_t>(1, std::min(n, k));
  const std::size_t step = count < n ? n / count : 1;
  return strided_copies(vectors, count, step);
}

// The result refers to the caller's vectors without copying them, so it is valid only while that
// storage stays alive and unmoved. Surplus assignments are ignored, and a cluster without members
// gives an empty list.
Result<std::vector<std::reference_wrapper<const Vector>>> collect_cluster_members(
    std::span<const IdVector> vectors, std::span<const std::size_t> assignments, std::size_t cluster) {
  if (assignments.size() < vectors.size()) {
    return fail(fmt::format("{} cluster assignments for {} vectors", assignments.size(), vectors.size()));
  }
  std::vector<std::reference_wrapper<const Vector>> out;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (assignments[i] == cluster) out.emplace_back(vectors[i].second);
  }
  return out;
}

// Scans the half-open range from begin to end and returns positions in the full list, not offsets
// from begin. For assignments 1, 0, 1, 0, 1 with begin 2, end 5 and cluster 1, the result is 2, 4.
// A begin at or past end gives an empty list.
Result<std::vector<std::size_t>> collect_cluster_member_indices(std::span<const std::size_t> assignments,
                                                                std::size_t begin, std::size_t end,
                                                                std::size_t cluster) {
  if (end > assignments.size()) {
    return fail(fmt::format("{} cluster assignments for {} vectors", assignments.size(), end));
  }
  std::vector<std::size_t> out;
  for (std::size_t j = begin; j < end; ++j) {
    if (assignments[j] == cluster) out.push_back(j);
  }
  return out;
}

// Taking the scores into a local lets the payloads be moved out instead of copied. Results keep
// the container's iteration order; nothing is sorted here, and a score equal to min_score is kept.
std::vector<FusedResult> collect_fused_results(FusedScores&& fused, double min_score) {
  FusedScores consumed = std::move(fused);
  std::vector<FusedResult> out;
  out.reserve(consumed.size());
  for (auto& [key, entry] : consumed) {
    // A NaN compares false, so it is never kept.
    if (entry.first >= min_score) out.push_back({std::move(entry.second), key, entry.first});
  }
  return out;
}

bool is_full_embedding(const Vector& v) { return v.size() == kEmbeddingDim; }

std::vector<Vector> collect_training_vectors(std::span<const IdVector> pairs) {
  std::vector<Vector> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back(pair.second);
  return out;
}

Result<float> pq_code_distance(std::span<const std::uint8_t> code, const PQCodebook& codebook,
                               std::span<const float> query) {
  KESTRO_TRY_STATUS(check_pq_inputs(codebook, query));
  KESTRO_TRY_STATUS(check_code_length(code));
  float total = 0.0f;
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    const auto& subspace = codebook.centroids[s];
    // Must come before the indexing below, since a code byte can reach 255 while the subspace may
    // hold fewer centroids.
    if (code[s] >= subspace.size()) return fail(missing_centroid(s, code[s], subspace.size()));
    total += subspace_sum(query.data() + kPqSubDim * s, subspace[code[s]]);
  }
  return total;
}

Result<PqDistanceTable> PqDistanceTable::build(const PQCodebook& codebook, std::span<const float> query) {
  KESTRO_TRY_STATUS(check_pq_inputs(codebook, query));
  PqDistanceTable table;
  table.sums_.resize(kPqSubspaces);
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    // A code byte can only name the first 256 centroids.
    const std::size_t count = std::min<std::size_t>(codebook.centroids[s].size(), 256);
    table.sums_[s].reserve(count);
    for (std::size_t c = 0; c < count; ++c) {
      table.sums_[s].push_back(subspace_sum(query.data() + kPqSubDim * s, codebook.centroids[s][c]));
    }
  }
  // The flat copy exists only if all 16 subspaces have 256 sums. Then each possible byte has an
  // entry, and the sum for centroid c of subspace s sits at s * 256 + c.
  if (std::all_of(table.sums_.begin(), table.sums_.end(), [](const auto& list) { return list.size() == 256; })) {
    table.flat_.reserve(kPqSubspaces * 256);
    for (const auto& list : table.sums_) table.flat_.insert(table.flat_.end(), list.begin(), list.end());
  }
  return table;
}

// sums must hold at least 16 * 256 = 4096 floats in the flat layout, as the length is not checked.
// The per-subspace lists are copied out before the vector is moved into flat_.
PqDistanceTable PqDistanceTable::from_full_sums(std::vector<float> sums) {
  PqDistanceTable table;
  table.sums_.reserve(kPqSubspaces);
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    table.sums_.emplace_back(sums.begin() + static_cast<std::ptrdiff_t>(s * 256),
                             sums.begin() + static_cast<std::ptrdiff_t>((s + 1) * 256));
  }
  table.flat_ = std::move(sums);
  return table;
}

// Works for tables of any fill, because each byte is checked against its own list. The first
// missing centroid ends the sum with an error.
Result<float> PqDistanceTable::distance(std::span<const std::uint8_t> code) const {
  KESTRO_TRY_STATUS(check_code_length(code));
  float total = 0.0f;
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    if (code[s] >= sums_[s].size()) return fail(missing_centroid(s, code[s], sums_[s].size()));
    total += sums_[s][code[s]];
  }
  return total;
}

namespace {

// Eight codes a lane each: the four 32-bit words of every code gathered at
// once, then per subspace the code byte's table entry gathered and added.
__attribute__((target("avx2"))) void full_distances_avx2(const float* table, const std::uint8_t* codes,
                                                         std::size_t count, float* out) {
  // Code j of the eight starts 16 bytes, four words, after code j - 1.
  const __m256i code_words = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i low_byte = _mm256_set1_epi32(0xff);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const auto* words = reinterpret_cast<const int*>(codes + i * kPqCodeBytes);
    __m256 total = _mm256_setzero_ps();
    for (int w = 0; w < 4; ++w) {
      const __m256i four = _mm256_i32gather_epi32(words + w, code_words, 4);
      for (int b = 0; b < 4; ++b) {
        // Shifting by 8 * b brings byte b of the word down, which matches memory order because x86
        // is little-endian.
        const __m256i byte = _mm256_and_si256(_mm256_srlv_epi32(four, _mm256_set1_epi32(8 * b)), low_byte);
        // Word w and byte b belong to subspace w * 4 + b. For w = 2 and b = 1 that is subspace 9,
        // so a code byte of 5 reads entry 9 * 256 + 5 = 2309.
        const __m256i entry = _mm256_add_epi32(byte, _mm256_set1_epi32((w * 4 + b) * 256));
        total = _mm256_add_ps(total, _mm256_i32gather_ps(table, entry, 4));
      }
    }
    _mm256_storeu_ps(out + i, total);
  }
  // Codes left over from the groups of eight: with 19 codes, the last 3 are done here. Additions
  // run in the same subspace order as in the lanes, so a code's position does not affect its
  // result.
  for (; i < count; ++i) {
    float total = 0.0f;
    for (std::size_t s = 0; s < kPqSubspaces; ++s) total += table[s * 256 + codes[i * kPqCodeBytes + s]];
    out[i] = total;
  }
}

bool has_avx2() {
  // The processor is asked once, on the first call; later calls reuse the answer.
  static const bool answer = __builtin_cpu_supports("avx2") != 0;
  return answer;
}

}  // namespace

// Requires a table with flat_ filled, meaning 256 sums in every subspace. Unlike distance, it has
// no way to report a missing centroid.
void PqDistanceTable::full_distances(const std::uint8_t* codes, std::size_t count, float* out) const {
  if (has_avx2()) {
    full_distances_avx2(flat_.data(), codes, count, out);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = full_distance(codes + i * kPqCodeBytes);
}

// The root is never taken, which leaves the ranking by distance unchanged. If either side is empty
// the result is 0, the same as for a perfect match.
float squared_l2_prefix(std::span<const float> q, std::span<const float> e) {
  const std::size_t m = std::min(q.size(), e.size());
  float sum = 0.0f;
  for (std::size_t k = 0; k < m; ++k) {
    const float d = q[k] - e[k];
    sum += d * d;
  }
  return sum;
}

}  // namespace kestro::vector
