// The vector index held in memory: the codebook, the cell centroids and the
// codes of the current generation grouped by cell, read from the database
// once and read again only when the stored index changes (a new generation,
// a code written or deleted, a new codebook or centroid list: the index's
// stamp tells). Searches score the codes of their cells from these arrays
// instead of reading rows.
//
// A loaded index is immutable and shared: any number of threads may search
// one while a newer one is loaded. The process keeps the latest index of
// each of the few databases it used last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/kmeans.h"
#include "core/vault-engine/index/pq.h"
#include "core/vault-engine/index/vectors.h"

namespace kestro::db {
class Connection;
}

namespace kestro::vault_index {

class MemoryIndex {
 public:
  // Reads the whole index on `connection`, which should be inside a read
  // transaction so that the settings and the codes are of one generation.
  // The codebook and the centroids are absent where their loaders give
  // absent; codes that are not 16 bytes long are left out.
  static Result<std::shared_ptr<const MemoryIndex>> read(db::Connection& connection);

  // The stored state it was read from (nothing when the database has no
  // state row).
  const std::optional<IndexStamp>& stamp() const { return stamp_; }
  const std::optional<vector::PQCodebook>& codebook() const { return codebook_; }
  const std::optional<std::vector<Vector>>& centroids() const { return centroids_; }
  std::size_t code_count() const { return code_count_; }
  // Bytes held by the codes, their ids and the settings.
  std::size_t memory_bytes() const;

  // ivf::nearest_cells over the held centroids: the same ids in the same
  // order, the distances computed eight centroids at a time. Needs the
  // centroids.
  std::vector<std::int64_t> nearest_cells(std::span<const float> query, std::size_t probes) const;

  // pq::scan_pq_codes over the held codes: the same candidates in the same
  // order for the same selection (the cells in ascending order, each in
  // stored order, the cell-less codes after them; for a scan of every code
  // the cell-less ones first). Needs the codebook.
  Result<std::vector<vector::PqScore>> scan(const pq::CodeSelection& selection, std::span<const float> query,
                                            std::size_t limit) const;

  // This index with one more code, of a chunk that had none, at the end of
  // its cell (where a new row's rowid puts it), as of `stamp`. The cells
  // it leaves alone are shared with this index.
  std::shared_ptr<const MemoryIndex> with_new_code(const IndexStamp& stamp, std::int64_t chunk_id,
                                                   const StoredCode& code, std::optional<std::int64_t> cell) const;

 private:
  struct Cell {
    std::int64_t id = 0;
    std::vector<std::int64_t> chunk_ids;
    std::vector<StoredCode> codes;
  };
  using CellPtr = std::shared_ptr<const Cell>;
  // The cell's codes, or null.
  const Cell* find_cell(std::int64_t id) const;

  // The per-query table of the held codebook (build() gives the same bits).
  Result<vector::PqDistanceTable> distance_table(std::span<const float> query) const;

  std::optional<IndexStamp> stamp_;
  std::optional<vector::PQCodebook> codebook_;
  std::optional<std::vector<Vector>> centroids_;
  // The centroids and each subspace's codebook centroids laid out for
  // distances to many at once; shared by the copies with_new_code makes.
  std::shared_ptr<const pq::PackedCentroids> packed_centroids_;
  std::shared_ptr<const std::vector<pq::PackedCentroids>> packed_codebook_;
  CellPtr cell_less_;
  std::vector<CellPtr> cells_;  // ascending id
  std::size_t code_count_ = 0;

  friend Result<std::shared_ptr<const MemoryIndex>> current_memory_index(db::Connection& connection);
};

// Keeps an index (as with_new_code gives it) for the searches that come
// after the write it reflects.
void keep_memory_index(std::shared_ptr<const MemoryIndex> index);

// The index as stored now: the process's copy when its stamp is the stored
// one, otherwise read on `connection` (in the caller's read transaction)
// and kept for the next search.
Result<std::shared_ptr<const MemoryIndex>> current_memory_index(db::Connection& connection);

}  // namespace kestro::vault_index
