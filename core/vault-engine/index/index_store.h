// The vector index's store: the only code that reads or writes `pq_codes`
// and `pq_index_state`, reads the stored chunk vectors for the index
// (`vec_embeddings`, `chunk_vectors`; chunk_vector_store.h writes them), and reads or writes the index's settings (the
// codebook, the cell centroids, the training count), which it reaches through the configuration table. The codes are
// kept per generation (see GenerationWriter); searches read the current one.
//
// Every function runs on the connection it is given, so a caller takes one
// pooled connection for a whole search or a whole write. All of them block
// on the database.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "core/vault-engine/index/vectors.h"
#include "db/pool.h"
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

// Calls `each` with every vector of 384 floats of the source, in table
// order, without a limit; an error from `each` stops the walk and is
// returned.
Status for_each_stored_vector(db::Connection& connection, VectorSource source,
                              const std::function<Status(std::int64_t id, std::span<const float>)>& each);

// Calls `each` with every code row of the current generation read: of the
// given cells, of no cell (`kCellLess`), or all of them (at most
// kScanRowLimit). A search that reads the settings too runs inside one read
// transaction, so that the codes and the settings are of one generation.
enum class CodeScope { kAll, kCells, kCellLess };
Status scan_codes(db::Connection& connection, CodeScope scope, std::span<const std::int64_t> cells,
                  const std::function<Status(std::int64_t chunk_id, std::span<const std::uint8_t> code)>& each);

// The generation of pq_codes that searches read.
Result<std::int64_t> current_generation(db::Connection& connection);

// What a copy of the index in memory was read from: the database, the
// current generation, and the version that every change of the current
// generation's codes, of the codebook or of the centroids raises (in the
// same transaction as the change). Nothing when the state row is missing.
struct IndexStamp {
  std::int64_t instance = 0;
  std::int64_t generation = 0;
  std::int64_t version = 0;
  friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};
Result<std::optional<IndexStamp>> index_stamp(db::Connection& connection);

// Calls `each` with every code row of the current generation, in the order
// the table stores them (by rowid): within one cell, the order in which
// scan_codes gives that cell's rows.
Status for_each_current_code(db::Connection& connection,
                             const std::function<Status(std::int64_t chunk_id, std::span<const std::uint8_t> code,
                                                        std::optional<std::int64_t> cell)>& each);

// One code of a new generation: with a cell, or without one (it then takes
// the cell its chunk has in the generation the write started from, or none).
using StoredCode = std::array<std::uint8_t, vector::kPqCodeBytes>;
struct CodeWrite {
  std::int64_t chunk_id = 0;
  StoredCode code{};
  std::optional<std::int64_t> cell;
};

// The code of a chunk's stored vector in the generation being completed, or
// nothing to leave the chunk without one there.
using CodeOf = std::function<std::optional<CodeWrite>(std::int64_t chunk_id, std::span<const float> vector)>;

// The steps of a write after its switch, for the tests that hold a write
// there: the switch committed, one transaction of missing codes committed,
// every missing code written (the old generation is deleted next).
enum class WriteStep { kSwitched, kMissingCodes, kCaughtUp };

// A setting written together with the switch to a new generation.
struct IndexSetting {
  std::string_view key;
  std::string value;
};

struct GenerationWriteOptions {
  // A transaction commits after this many codes, or sooner once it has run
  // for `batch_time`: the database's write lock is never held for long.
  std::size_t batch_rows = 5000;
  std::chrono::milliseconds batch_time{50};
  // Between two transactions the write lock stays free this long, so that
  // another writer waiting for it gets it (a waiter retries every
  // millisecond or two; without a pause it would keep missing the moment).
  std::chrono::milliseconds pause{10};
  // Checked before each transaction; a cancelled write fails with
  // kCancelled.
  const CancelToken* cancel = nullptr;
  // Called after each committed transaction with the codes written so far;
  // an error stops the write there (tests use it to stop or hold a write).
  std::function<Status(std::size_t written)> after_batch;
  // Called after each step past the switch.
  std::function<void(WriteStep)> after_step;
};

// Writes a new generation of the index beside the current one: the codes in
// short transactions that searches ignore, then, in one short transaction,
// the settings that belong to them and the switch that makes them current.
// A write that fails or is stopped before the switch leaves the current
// generation as it was; the rows it wrote are deleted by the next writer.
//
// The writers of one process take turns: a GenerationWriter holds the
// index's write turn from begin() until it is destroyed, and other
// processes are kept out of the vault by the single-instance lock. Any thread
// that may block may use one; it is not shared between threads.
class GenerationWriter {
 public:
  // Waits for the write turn, deletes the rows of every generation that is
  // not current, and starts the next generation.
  static Result<GenerationWriter> begin(const db::DbPool& pool, GenerationWriteOptions options = {});
  GenerationWriter(GenerationWriter&&) noexcept;
  GenerationWriter& operator=(GenerationWriter&&) = delete;
  ~GenerationWriter();

  std::int64_t generation() const { return generation_; }
  // The generation that was current when the write began.
  std::int64_t base() const { return base_; }
  // Codes stored so far (after flush(), every code added).
  std::size_t written() const { return written_; }

  // Adds a code; codes are committed in batches. A code for a chunk added
  // before replaces the earlier one.
  Status add(const CodeWrite& code);
  // Commits every code added so far.
  Status flush();

  // Commits the remaining codes, then in one transaction runs `check` (which
  // may refuse the switch), writes the settings and makes the new generation
  // current. A failure before the switch leaves the index as it was.
  //
  // Vectors stored while the write ran have their codes in the old
  // generation only (or none): with `code_of`, every stored vector that has
  // no code in the new generation then gets one, in short transactions as
  // above (a code its chunk got since the switch is kept). Only then are the
  // old generation's rows deleted, in short transactions; a failure there is
  // not reported (the next writer deletes them). A failure of the catch-up
  // is reported and leaves the old rows, so that complete_switch() finishes
  // it.
  Status make_current(std::span<const IndexSetting> settings, const std::function<Status(db::Connection&)>& check = {},
                      const CodeOf& code_of = {});

  // Finishes a switch whose catch-up a stopped process left undone (rows of
  // a generation older than the current one are still there): the missing
  // codes of the current generation as make_current writes them, with the
  // `code_of` that `make_code_of` gives, then the older rows deleted. Does
  // nothing, without calling `make_code_of`, when there are no such rows.
  // Waits for the write turn.
  static Status complete_switch(const db::DbPool& pool, const GenerationWriteOptions& options,
                                const std::function<Result<CodeOf>()>& make_code_of);

 private:
  struct Turn;
  GenerationWriter(std::unique_ptr<Turn> turn, GenerationWriteOptions options, std::int64_t base,
                   std::int64_t generation);

  std::unique_ptr<Turn> turn_;
  GenerationWriteOptions options_;
  std::int64_t base_ = 0;
  std::int64_t generation_ = 0;
  std::size_t written_ = 0;
  std::vector<CodeWrite> pending_;
};

// The content of each chunk in `ids` (nothing for a chunk that no longer
// exists), in the order of `ids`, read in one statement.
Result<std::vector<std::optional<std::string>>> chunk_contents(db::Connection& connection,
                                                               std::span<const std::int64_t> ids);

// Each candidate's vector by key, one statement ("id", "embedding" columns):
// from its plain row, or, for a vector stored before those rows existed, by
// key from the vector table. Ids without a vector are left out; the rows come
// by ascending id. The chunk rows are not read: the caller reads the texts
// of the few it keeps.
inline constexpr std::string_view kCandidateVectorsSql =
    "SELECT id, embedding FROM (\n"
    "         SELECT j.value AS id,\n"
    "                COALESCE((SELECT p.embedding FROM chunk_vectors p WHERE p.chunk_id = j.value),\n"
    "                         (SELECT v.embedding FROM vec_embeddings v WHERE v.document_chunk_id = j.value))\n"
    "                  AS embedding\n"
    "         FROM json_each(?1) j)\n"
    "         WHERE embedding IS NOT NULL ORDER BY id";

// `ids` sorted and without repeats, so that the pages are read in key order.
Result<std::vector<db::Row>> candidate_vector_rows(db::Connection& connection, std::span<const std::int64_t> ids);

// The chunks among the ids that belong to live documents, each looked up by
// key, in the order of the ids ("position", "id", "content" columns): the ids
// drive the loop, so the rows can be read one at a time and the rest left
// unread.
inline constexpr std::string_view kLiveChunksInOrderSql =
    "SELECT j.key AS position, c.id AS id, c.content AS content\n"
    "         FROM json_each(?1) j\n"
    "         CROSS JOIN document_chunks c ON c.id = j.value\n"
    "         CROSS JOIN documents d ON d.id = c.doc_id\n"
    "         WHERE d.is_deleted = FALSE";

// The first `limit` chunks of `ids` (in that order) that belong to live
// documents, with their content; ids of missing chunks or deleted documents
// are passed over. One statement, whose rows after the last one kept are not
// read.
Result<std::vector<std::pair<std::int64_t, std::string>>> first_live_chunks(db::Connection& connection,
                                                                            std::span<const std::int64_t> ids,
                                                                            std::size_t limit);

// Stores the chunk's vector as the plain row the re-rank reads (replacing
// one stored before). Every writer of a chunk's vector calls it in the
// transaction that writes the vector table's row.
Status write_vector_row(db::Connection& connection, std::int64_t chunk_id, std::span<const float> embedding);

// The k nearest stored vectors of chunks of live documents, nearest first
// ("id", "content", "distance" columns).
Result<std::vector<db::Row>> exact_neighbour_rows(db::Connection& connection, std::span<const float> query,
                                                  std::int32_t k);

// ------------------------------------------------ the embedding batches' writes

// A chunk of a live document that has no stored vector yet.
struct PendingChunk {
  std::int64_t id = 0;
  std::string content;
};

// The chunks of document `doc_id` without a vector, in ascending id; none
// for a deleted document.
Result<std::vector<PendingChunk>> chunks_without_vectors(db::Connection& connection, std::int64_t doc_id);

// How many of them there are.
Result<std::int64_t> count_chunks_without_vectors(db::Connection& connection, std::int64_t doc_id);

}  // namespace kestro::vault_index
