// The vector index's store: the only code that reads or writes `pq_codes`,
// reads the stored chunk vectors for the index (`vec_embeddings`), and reads
// or writes the index's settings (the codebook, the cell centroids, the
// training count), which it reaches through the configuration table.
//
// Every function runs on the connection it is given, so a caller takes one
// pooled connection for a whole search or a whole write. All of them block
// on the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "core/vault-engine/index/vectors.h"
#include "db/sqlite.h"

namespace kestro::vault_index {

using vector::Vector;

// The settings the index keeps in the configuration table.
inline constexpr std::string_view kCodebookKey = "pq16_codebook";
inline constexpr std::string_view kCentroidsKey = "ivf_centroids";
inline constexpr std::string_view kTrainedAtCountKey = "ivf_trained_at_count";

// Rows a scan of every code reads at most.
inline constexpr std::size_t kScanRowLimit = 2000000;

Result<std::optional<std::string>> read_setting(db::Connection& connection, std::string_view key);
Status write_setting(db::Connection& connection, std::string_view key, std::string_view value);

// Chunks of documents that are not deleted.
Result<std::int64_t> count_live_chunks(db::Connection& connection);

// Stored vectors of exactly 384 floats with their chunk ids, the vectors in
// one flat matrix.
struct StoredVectors {
  std::vector<std::int64_t> ids;
  std::vector<float> flat;
  std::size_t size() const { return ids.size(); }
  const float* row(std::size_t i) const { return flat.data() + i * vector::kEmbeddingDim; }
};

enum class VectorSource {
  kLiveChunks,  // the vectors of chunks of live documents (inverted-file training)
  kAllStored,   // every stored vector, in table order (codebook training)
};

// At most `limit` rows of the source, keeping those of 384 floats; rows of
// another length are passed over (they still count against the limit).
Result<StoredVectors> read_vectors(db::Connection& connection, VectorSource source, std::size_t limit);

// Calls `each` with every stored vector of 384 floats, in table order; an
// error from `each` stops the walk and is returned.
Status for_each_stored_vector(db::Connection& connection,
                              const std::function<Status(std::int64_t id, std::span<const float>)>& each);

// One code to write: with a cell, or without one (a code that keeps the cell
// its chunk had, or none for a new chunk).
struct CodeWrite {
  std::int64_t chunk_id = 0;
  std::span<const std::uint8_t> code;
  std::optional<std::int64_t> cell;
};
// Inserts or replaces each code: the one way codes are written.
Status write_code(db::Connection& connection, const CodeWrite& write);

// Deletes every code whose chunk is not in `keep`.
Status delete_codes_except(db::Connection& connection, const std::unordered_set<std::int64_t>& keep);

// Calls `each` with every code row read: of the given cells, of no cell
// (`cell_less`), or all of them (at most kScanRowLimit).
enum class CodeScope { kAll, kCells, kCellLess };
Status scan_codes(db::Connection& connection, CodeScope scope, std::span<const std::int64_t> cells,
                  const std::function<Status(std::int64_t chunk_id, std::span<const std::uint8_t> code)>& each);

// The content of each chunk in `ids` (nothing for a chunk that no longer
// exists), in the order of `ids`, read in one statement.
Result<std::vector<std::optional<std::string>>> chunk_contents(db::Connection& connection,
                                                               std::span<const std::int64_t> ids);

// The chunks of live documents among the ids with their content and stored
// vector, in one statement ("id", "content", "embedding" columns).
Result<std::vector<db::Row>> candidate_rows(db::Connection& connection, std::span<const std::int64_t> ids);

// The k nearest stored vectors of chunks of live documents, nearest first
// ("id", "content", "distance" columns).
Result<std::vector<db::Row>> exact_neighbour_rows(db::Connection& connection, std::span<const float> query,
                                                  std::int32_t k);

}  // namespace kestro::vault_index
