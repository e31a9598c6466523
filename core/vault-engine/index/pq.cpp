/*
 * Trains, stores and applies the product-quantization codebook that turns a vector into one byte
 * per subspace. Training clusters each subspace separately; the resulting codebook is written as
 * JSON into the settings and checked in full when it is read back. PqEncoder picks the nearest
 * centroid in every subspace, and scan_pq_codes ranks stored codes against a query through a
 * distance table built once per scan. Layout checks come before encoding and scanning, because the
 * inner loops index by subspace without checking again.
 */
#include "core/vault-engine/index/pq.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "base/json/record.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace kestro::pq {
namespace {

using vector::kEmbeddingDim;
using vector::kPqCodeBytes;
using vector::kPqSubDim;
using vector::kPqSubspaces;

// The document stored under "pq16_codebook".
struct CodebookDocument {
  // Indexed by subspace, then by centroid, then by float. The position of a centroid in its list
  // is the byte stored in the codes, so reordering a list would change the meaning of every code
  // made with it.
  std::vector<std::vector<Vector>> centroids;
};
constexpr auto json_fields(json::Tag<CodebookDocument>) {
  return json::record<CodebookDocument>("PQCodebook", json::field("centroids", &CodebookDocument::centroids));
}

// With `full`, each subspace needs exactly kPqCentroids finite centroids, as a stored codebook
// must have. Without it, any count from one up to that number passes, and the numbers are not
// tested for being finite.
Status check_codebook_layout(const PQCodebook& codebook, bool full) {
  if (codebook.centroids.size() != kPqSubspaces) {
    return fail(fmt::format("PQ codebook has {} subspaces; {} are needed", codebook.centroids.size(), kPqSubspaces));
  }
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    const auto& list = codebook.centroids[s];
    const bool count_ok = full ? list.size() == kPqCentroids : (!list.empty() && list.size() <= kPqCentroids);
    if (!count_ok) {
      return fail(fmt::format("PQ codebook subspace {} has {} centroids; {} are needed", s, list.size(), kPqCentroids));
    }
    for (const Vector& c : list) {
      if (c.size() != kPqSubDim) {
        return fail(
            fmt::format("PQ codebook subspace {} has a centroid of {} floats; {} are needed", s, c.size(), kPqSubDim));
      }
      if (full && !std::all_of(c.begin(), c.end(), [](float f) { return std::isfinite(f); })) {
        return fail(fmt::format("PQ codebook subspace {} has a number that is not finite", s));
      }
    }
  }
  return ok();
}

// Only a query that is too short is refused. A longer one passes, and pq_encode then uses just its
// first kEmbeddingDim floats.
Status check_query(std::span<const float> query) {
  if (query.size() < kEmbeddingDim) {
    return fail(fmt::format("PQ query has {} floats; {} are needed", query.size(), kEmbeddingDim));
  }
  return ok();
}

}  // namespace

// The spans point into `vectors`, which must outlive them and stay unchanged. With 24 floats per
// subspace, subspace 2 covers floats 48 to 71.
std::vector<std::span<const float>> pq_subspace_slices(std::span<const Vector> vectors, std::size_t subspace) {
  std::vector<std::span<const float>> out;
  out.reserve(vectors.size());
  const std::size_t begin = kPqSubDim * subspace;
  for (const Vector& v : vectors) {
    if (v.size() < begin + kPqSubDim) {
      // An empty span keeps the output aligned with the input, so slice i still belongs to vector
      // i.
      out.emplace_back();
    } else {
      out.emplace_back(v.data() + begin, kPqSubDim);
    }
  }
  return out;
}

Result<std::vector<Vector>> train_pq_subspace(std::span<const std::span<const float>> slices, std::size_t wanted,
                                              std::size_t iterations, const KMeansControl& control) {
  if (slices.empty()) return fail("PQ subspace training needs at least one slice");
  std::vector<float> flat(slices.size() * kPqSubDim, 0.0f);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // Short or empty slices keep the zeros the buffer was filled with, and floats beyond kPqSubDim
    // are dropped, so every row has the same width.
    std::copy_n(slices[i].begin(), std::min(kPqSubDim, slices[i].size()), flat.begin() + i * kPqSubDim);
  }
  const RowMatrix rows{flat.data(), slices.size(), kPqSubDim, kPqSubDim};
  return lloyd_kmeans(rows, strided_start_rows(rows, wanted), iterations, control);
}

Result<PQCodebook> train_pq_codebook(const RowMatrix& rows, std::size_t iterations, const KMeansControl& control) {
  if (rows.rows == 0) return fail("PQ codebook training needs at least one vector");
  // Wider rows are accepted; the floats past kEmbeddingDim take no part in the training.
  if (rows.dim < kEmbeddingDim) {
    return fail(fmt::format("PQ codebook training needs vectors of {} floats, got {}", kEmbeddingDim, rows.dim));
  }
  PQCodebook codebook;
  codebook.centroids.reserve(kPqSubspaces);
  // Each subspace is clustered from a packed copy of its slices: the passes
  // then read consecutive memory instead of 96 bytes of every long row.
  std::vector<float> packed(rows.rows * kPqSubDim);
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    for (std::size_t i = 0; i < rows.rows; ++i) {
      // The same buffer is overwritten for every subspace, so the matrix viewing it is valid only
      // until the next pass of the outer loop.
      std::copy_n(rows.row(i) + s * kPqSubDim, kPqSubDim, packed.begin() + i * kPqSubDim);
    }
    const RowMatrix slice{packed.data(), rows.rows, kPqSubDim, kPqSubDim};
    // A failure in one subspace returns at once, so a caller gets a codebook with all its
    // subspaces or none.
    KESTRO_TRY(std::vector<Vector> centroids,
               lloyd_kmeans(slice, strided_start_rows(slice, kPqCentroids), iterations, control));
    codebook.centroids.push_back(std::move(centroids));
  }
  return codebook;
}

// Copies the vectors into one block of rows for the overload above. An empty input is not caught
// here but fails there, because it gives zero rows.
Result<PQCodebook> train_pq_codebook(std::span<const Vector> vectors, std::size_t iterations,
                                     const KMeansControl& control) {
  std::vector<float> flat;
  flat.reserve(vectors.size() * kEmbeddingDim);
  for (const Vector& v : vectors) {
    if (v.size() < kEmbeddingDim) {
      return fail(fmt::format("PQ codebook training needs vectors of {} floats, got {}", kEmbeddingDim, v.size()));
    }
    flat.insert(flat.end(), v.begin(), v.begin() + kEmbeddingDim);
  }
  const RowMatrix rows{flat.data(), vectors.size(), kEmbeddingDim, kEmbeddingDim};
  return train_pq_codebook(rows, iterations, control);
}

Status check_full_codebook(const PQCodebook& codebook) { return check_codebook_layout(codebook, true); }

Result<PqEncoder> PqEncoder::create(const PQCodebook& codebook) {
  // The looser check lets a codebook with fewer centroids be used for encoding. Once it has
  // passed, encode() has a non-empty list for each subspace and cannot fail.
  KESTRO_TRY_STATUS(check_codebook_layout(codebook, false));
  PqEncoder encoder;
  encoder.subspaces_.reserve(kPqSubspaces);
  for (const auto& list : codebook.centroids) encoder.subspaces_.emplace_back(list, kPqSubDim);
  return encoder;
}

// `v` must point to at least kEmbeddingDim floats, since no length is passed or checked. For
// example, byte 3 of the code is the position of the centroid nearest to floats 72 to 95.
PqCode PqEncoder::encode(const float* v) const {
  PqCode code{};
  for (std::size_t s = 0; s < kPqSubspaces; ++s) {
    code[s] = static_cast<std::uint8_t>(subspaces_[s].nearest(v + s * kPqSubDim));
  }
  return code;
}

// Brings a generation up to date with vectors stored since `read` was taken. It goes through the
// source again, skips each vector that is unchanged, and encodes those whose id is new or whose
// floats differ. The result is the number of codes handed to the writer.
Result<std::size_t> add_unread_codes(const db::DbPool& pool, vault_index::VectorSource source,
                                     const vault_index::StoredVectors& read, const PqEncoder& encoder,
                                     const std::function<std::optional<std::int64_t>(const float*)>& cell_of,
                                     vault_index::GenerationWriter& writer) {
  std::unordered_map<std::int64_t, std::size_t> read_row;
  read_row.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) read_row.emplace(read.ids[i], i);

  // Encoded first and written after, so that the read does not stay open
  // across the write's transactions.
  std::vector<vault_index::CodeWrite> unread;
  {
    KESTRO_TRY(db::PooledConnection connection, pool.acquire());
    KESTRO_TRY_STATUS(vault_index::for_each_stored_vector(
        connection.get(), source, [&](std::int64_t id, std::span<const float> v) -> Status {
          const auto found = read_row.find(id);
          // Compares bytes, not float values. A difference such as 0.0 against -0.0 only costs one
          // more encoding, while identical NaN bits count as unchanged.
          if (found != read_row.end() &&
              std::memcmp(read.row(found->second), v.data(), kEmbeddingDim * sizeof(float)) == 0) {
            return ok();
          }
          // When cell_of gives no cell, the code is written as a cell-less one.
          unread.push_back({id, encoder.encode(v.data()), cell_of(v.data())});
          return ok();
        }));
  }
  // The first failed write ends the call with its error, after the earlier codes have already gone
  // to the writer.
  for (const vault_index::CodeWrite& code : unread) KESTRO_TRY_STATUS(writer.add(code));
  return unread.size();
}

// Builds a whole encoder for a single vector. To encode many with one codebook, create a PqEncoder
// once and reuse it.
Result<PqCode> pq_encode(std::span<const float> vector, const PQCodebook& codebook) {
  KESTRO_TRY_STATUS(check_query(vector));
  KESTRO_TRY(const PqEncoder encoder, PqEncoder::create(codebook));
  return encoder.encode(vector.data());
}

std::string write_pq_codebook(const PQCodebook& codebook) {
  // The writer spells a non-finite number as null, which the reader refuses:
  // such a codebook is written but never loads again.
  return json::write(CodebookDocument{codebook.centroids});
}

std::optional<PQCodebook> read_pq_codebook(std::string_view text) {
  auto document = json::read<CodebookDocument>(text);
  if (!document) return std::nullopt;
  PQCodebook codebook{std::move(document->centroids)};
  // Malformed JSON and an incomplete codebook both come out as absent. A codebook with too few
  // centroids can therefore encode in memory but does not load from storage.
  if (!check_full_codebook(codebook)) return std::nullopt;
  return codebook;
}

Result<std::optional<std::string>> stored_codebook_text(db::Connection& connection) {
  return vault_index::read_setting(connection, kCodebookKey);
}

Status store_codebook_text(db::Connection& connection, std::string_view document) {
  return vault_index::write_setting(connection, kCodebookKey, document);
}

std::optional<PQCodebook> load_pq_codebook(db::Connection& connection) {
  auto text = stored_codebook_text(connection);
  // A failed read and a missing setting are treated alike, so the caller cannot tell an error from
  // a vault without a codebook.
  if (!text || !*text) return std::nullopt;
  return read_pq_codebook(**text);
}

std::optional<PQCodebook> load_pq_codebook(const db::DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  return load_pq_codebook(connection->get());
}

void keep_nearest(std::vector<PqScore>& scores, std::size_t limit) {
  const auto nearer = [](const PqScore& a, const PqScore& b) {
    const bool a_nan = std::isnan(a.distance);
    const bool b_nan = std::isnan(b.distance);
    // NaN distances go after all numbers and count as equal to each other. A plain `<` would make
    // NaN equal to everything and break the ordering the sort requires. With 0.5, NaN and 0.2 and
    // a limit of 2, the result is 0.2 and 0.5.
    if (a_nan != b_nan) return b_nan;
    return a.distance < b.distance;
  };
  const std::size_t keep = std::min(limit, scores.size());
  // This sort is not stable, so the order of equal distances depends on the order in which the
  // scores arrive. A scan that must give the same list has to deliver them in the same sequence.
  std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(keep), scores.end(), nearer);
  scores.resize(keep);
}

Result<std::vector<PqScore>> scan_pq_codes(db::Connection& connection, const CodeSelection& selection,
                                           std::span<const float> query, const PQCodebook& codebook,
                                           std::size_t limit) {
  KESTRO_TRY_STATUS(check_query(query));
  KESTRO_TRY_STATUS(check_codebook_layout(codebook, false));
  KESTRO_TRY(const vector::PqDistanceTable table, vector::PqDistanceTable::build(codebook, query));

  std::vector<PqScore> scores;
  const auto score = [&](std::int64_t chunk_id, std::span<const std::uint8_t> code) -> Status {
    // A code of the wrong length is left out of the result rather than ending the scan.
    if (code.size() != kPqCodeBytes) return ok();
    KESTRO_TRY(const float distance, table.distance(code));
    scores.push_back({chunk_id, distance});
    return ok();
  };
  // An empty cell list means the same as none. The cell_less flag has no effect in that case,
  // because reading every code already includes those without a cell.
  const bool all = !selection.cells || selection.cells->empty();
  if (all) {
    // No cell to probe: the scan reads every code, cell-less ones included.
    KESTRO_TRY_STATUS(vault_index::scan_codes(connection, vault_index::CodeScope::kAll, {}, score));
  } else {
    KESTRO_TRY_STATUS(vault_index::scan_codes(connection, vault_index::CodeScope::kCells, *selection.cells, score));
    // Read after the cells, so these codes follow them in the scores before sorting.
    if (selection.cell_less) {
      KESTRO_TRY_STATUS(vault_index::scan_codes(connection, vault_index::CodeScope::kCellLess, {}, score));
    }
  }
  keep_nearest(scores, limit);
  return scores;
}

Result<std::vector<PqScore>> scan_pq_codes(const db::DbPool& pool, std::optional<std::span<const std::int64_t>> cells,
                                           std::span<const float> query, const PQCodebook& codebook,
                                           std::size_t limit) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // Passes false for the cell-less codes, so they are scanned here only when `cells` is absent or
  // empty.
  return scan_pq_codes(connection.get(), CodeSelection{cells, false}, query, codebook, limit);
}

}  // namespace kestro::pq
