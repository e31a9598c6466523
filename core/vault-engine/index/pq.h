// Product quantisation of the vault's chunk embeddings: the 16 x 256 x 24
// codebook (trained, stored as JSON under the configuration key
// "pq16_codebook", loaded), the 16-byte codes, and the approximate-distance
// scan of the stored codes.
//
// The trainers and the encoder are pure and may run on any thread. The
// loader and the scan read through the index store on the connection they
// are given (or one pooled connection for the pool forms) and may be called
// from any thread that may block. The loader reads the stored codebook at
// each call; the searches keep it in memory (memory_index.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/kmeans.h"
#include "core/vault-engine/index/vectors.h"

namespace kestro::db {
class Connection;
class DbPool;
}  // namespace kestro::db

namespace kestro::pq {

using vector::PQCodebook;
using vector::PqScore;

// Centroids per subspace (one code byte names one of them).
inline constexpr std::size_t kPqCentroids = 256;
// The iteration limit every caller trains with.
inline constexpr std::size_t kTrainIterations = 20;
using vault_index::kCodebookKey;

using PqCode = vault_index::StoredCode;

// For each vector in order, its floats 24*i .. 24*i+23 (every vector must
// hold at least 24*(i+1) floats; shorter ones give an empty view).
std::vector<std::span<const float>> pq_subspace_slices(std::span<const Vector> vectors, std::size_t subspace);

// k-means of the slices into min(n, wanted) centroids of 24 floats, starting
// from slice min(j * s, n - 1) for centroid j. Fails for an empty list.
Result<std::vector<Vector>> train_pq_subspace(std::span<const std::span<const float>> slices, std::size_t wanted,
                                              std::size_t iterations, const KMeansControl& control = {});

// The 16 subspaces trained in order. Vectors need at least 384 floats; with
// fewer than 256 vectors each subspace gets only n centroids, which no
// stored codebook may have, so callers train on at least 256.
Result<PQCodebook> train_pq_codebook(std::span<const Vector> vectors, std::size_t iterations,
                                     const KMeansControl& control = {});
// The same over rows of a flat matrix (rows.dim >= 384): no copies of the
// slices are made.
Result<PQCodebook> train_pq_codebook(const RowMatrix& rows, std::size_t iterations, const KMeansControl& control = {});

// Whether the codebook has the stored shape: 16 subspaces of exactly 256
// centroids of exactly 24 finite floats. The loader refuses any other.
Status check_full_codebook(const PQCodebook& codebook);

// Encodes many vectors against one codebook. The codebook needs 16
// subspaces of 1 to 256 centroids of 24 floats.
class PqEncoder {
 public:
  static Result<PqEncoder> create(const PQCodebook& codebook);
  // Byte i: the nearest subspace-i centroid to floats 24i..24i+23 of v
  // (which must hold 384), centroid 0 first and a later one only when
  // strictly nearer.
  PqCode encode(const float* v) const;

 private:
  PqEncoder() = default;
  std::vector<PackedCentroids> subspaces_;
};

// Adds to a new generation the code of every vector of `source` that `read`
// does not hold (beyond the rows a training read, or stored since) or that
// changed since it was read, so that no stored vector is left without a code
// of the new codebook. `cell_of` gives each one's cell (nothing: the cell its
// chunk had). The vectors are read on a pooled connection of their own.
// Gives the number of codes added.
Result<std::size_t> add_unread_codes(const db::DbPool& pool, vault_index::VectorSource source,
                                     const vault_index::StoredVectors& read, const PqEncoder& encoder,
                                     const std::function<std::optional<std::int64_t>(const float*)>& cell_of,
                                     vault_index::GenerationWriter& writer);

// One vector's code. Fails for a vector shorter than 384 floats or a
// codebook of another shape than PqEncoder accepts.
Result<PqCode> pq_encode(std::span<const float> vector, const PQCodebook& codebook);

// The stored JSON form: {"centroids":[[[...24 numbers],...256],...16]},
// compact, numbers in their shortest single-precision form.
std::string write_pq_codebook(const PQCodebook& codebook);
// The codebook of a stored document, or nothing when the text is not such a
// document or its shape is not the full one.
std::optional<PQCodebook> read_pq_codebook(std::string_view text);

// The stored text under "pq16_codebook", nothing when there is no row.
Result<std::optional<std::string>> stored_codebook_text(db::Connection& connection);
// Stores a codebook document under "pq16_codebook".
Status store_codebook_text(db::Connection& connection, std::string_view document);

// The stored codebook, or nothing when the query fails, there is no row, or
// the value is not a full codebook document. Never fails.
std::optional<PQCodebook> load_pq_codebook(const db::DbPool& pool);
std::optional<PQCodebook> load_pq_codebook(db::Connection& connection);

// The stored codes (of the given cells, or all of them, at most 2,000,000,
// without a cell list or with an empty one; with `cell_less`, also every
// code that has no cell) scored by their approximate distance to the query,
// nearest first, at most `limit`. Codes that are not 16 bytes long are
// passed over. Fails with the database error's text, or when the query is
// shorter than 384 floats or the codebook is not usable.
// Keeps the `limit` nearest scores, nearest first (a distance that is not a
// number after every other). Which of equal distances come first depends
// only on the order of the scores given.
void keep_nearest(std::vector<PqScore>& scores, std::size_t limit);

struct CodeSelection {
  std::optional<std::span<const std::int64_t>> cells;
  bool cell_less = false;
};
Result<std::vector<PqScore>> scan_pq_codes(db::Connection& connection, const CodeSelection& selection,
                                           std::span<const float> query, const PQCodebook& codebook, std::size_t limit);
Result<std::vector<PqScore>> scan_pq_codes(const db::DbPool& pool, std::optional<std::span<const std::int64_t>> cells,
                                           std::span<const float> query, const PQCodebook& codebook, std::size_t limit);

}  // namespace kestro::pq
