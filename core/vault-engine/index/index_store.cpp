/*
 * Keeps the chunk vector index in SQLite: stored vectors, their codes in pq_codes grouped by
 * generation, and one pq_index_state row naming the generation searches read. A GenerationWriter
 * stores codes under the next generation in short transactions, then make_current moves the state
 * row over, codes the vectors that arrived meanwhile and deletes the old rows. complete_switch
 * finishes those last two steps after a write that stopped early. Writers of one process take
 * turns on a mutex, and the switch checks that its base generation is still current. The other
 * functions read vectors, codes and chunk texts, or store vectors.
 */
#include "core/vault-engine/index/index_store.h"

#include <sqlite3.h>

#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/json/record.h"
#include "base/runtime.h"
#include "config/config_table.h"
#include "core/vault-engine/index/pq.h"
#include "core/vault-engine/index/vector_rows.h"

namespace kestro::vault_index {
namespace {

constexpr std::string_view kLiveChunkCountSql =
    "SELECT COUNT(*) AS n FROM document_chunks c\n"
    "         JOIN documents d ON d.id = c.doc_id WHERE d.is_deleted = FALSE";

// Without an ORDER BY, a limit smaller than the table keeps whichever rows SQLite reaches first.
// Vectors of deleted documents are left out here but included by the next statement.
constexpr std::string_view kLiveVectorsSql =
    "SELECT v.document_chunk_id AS id, v.embedding AS emb\n"
    "         FROM vec_embeddings v\n"
    "         JOIN document_chunks c ON c.id = v.document_chunk_id\n"
    "         JOIN documents d ON d.id = c.doc_id\n"
    "         WHERE d.is_deleted = FALSE\n"
    "         LIMIT ?1";
constexpr std::string_view kAllVectorsSql =
    "SELECT document_chunk_id AS id, embedding AS emb FROM vec_embeddings LIMIT ?1";

// The generation searches read (the row is made by the migration and only
// ever updated; without it the writers start from generation 0).
constexpr std::string_view kCurrentGenerationSql = "SELECT current_generation FROM pq_index_state WHERE id = 1";

// Each scan reads the current generation in the same statement as its codes.
constexpr std::string_view kAllCodesSql =
    "SELECT chunk_id, codes FROM pq_codes\n"
    "         WHERE generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)\n"
    "         LIMIT 2000000";
// A cell named twice is read once, as in any IN list; the list is one JSON
// array, so one statement serves any number of cells.
constexpr std::string_view kCellCodesSql =
    "SELECT chunk_id, codes FROM pq_codes\n"
    "         WHERE generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)\n"
    "           AND cell_id IN (SELECT value FROM json_each(?1))";
// Codes written without a cell: by the codebook command, or for vectors
// that reached the table while no centroids were stored. The index on
// (generation, cell_id) serves this query as it serves the cell scan.
constexpr std::string_view kCellLessCodesSql =
    "SELECT chunk_id, codes FROM pq_codes\n"
    "         WHERE generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)\n"
    "           AND cell_id IS NULL LIMIT 2000000";

constexpr std::string_view kIndexStampSql =
    "SELECT instance, current_generation, version FROM pq_index_state WHERE id = 1";

// The table read in its own order: through an index, each row would be a
// lookup of its own.
constexpr std::string_view kCurrentCodesInTableOrderSql =
    "SELECT chunk_id, codes, cell_id FROM pq_codes NOT INDEXED\n"
    "         WHERE generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)";

constexpr std::string_view kUnreadableCodeRow = "a pq_codes row has a chunk id that is not an integer";

constexpr std::string_view kChunkContentsSql =
    "SELECT c.id, c.content FROM document_chunks c\n"
    "         WHERE c.id IN (SELECT value FROM json_each(?1))";

// k picks the nearest vectors before deleted documents are filtered out, so those use up places:
// with k = 10 and three deleted chunks among the ten nearest, seven rows come back. No distance
// limit is applied here.
constexpr std::string_view kExactNeighboursSql =
    "SELECT c.id, c.content, v.distance\n"
    "         FROM document_chunks c\n"
    "         JOIN vec_embeddings v ON c.id = v.document_chunk_id\n"
    "         JOIN documents d ON c.doc_id = d.id\n"
    "         WHERE v.embedding MATCH ?1 AND k = ?2\n"
    "           AND d.is_deleted = FALSE\n"
    "         ORDER BY v.distance";

// Rows handed to the row reader at a time while vectors stream in.
constexpr std::size_t kRowBatch = 4096;

// Appends one batch to the flat store, where the i-th id belongs to the i-th vector laid end to
// end. Clearing a vector keeps its capacity, so the caller's reserve also serves the batches that
// follow.
Status append_rows(std::vector<db::Row>& batch, StoredVectors& out) {
  KESTRO_TRY(std::vector<vector::IdVector> pairs, vector::collect_ivf_training_rows(batch));
  batch.clear();
  for (auto& [id, v] : pairs) {
    out.ids.push_back(id);
    out.flat.insert(out.flat.end(), v.begin(), v.end());
  }
  return ok();
}

// Gives an array such as [3,7] for json_each; an empty span gives an empty array, which matches no
// row.
std::string id_list(std::span<const std::int64_t> ids) {
  return json::write(std::vector<std::int64_t>(ids.begin(), ids.end()));
}

}  // namespace

Result<std::optional<std::string>> read_setting(db::Connection& connection, std::string_view key) {
  return config::read_config_row(connection, key);
}

Status write_setting(db::Connection& connection, std::string_view key, std::string_view value) {
  return config::write_config_row(connection, key, value);
}

Result<std::int64_t> count_live_chunks(db::Connection& connection) {
  KESTRO_TRY(const std::optional<db::Row> row, connection.query_one(kLiveChunkCountSql));
  if (!row) return std::int64_t{0};
  return row->integer("n");
}

// Streams the rows so that only the flat copy of the vectors stays in memory.
Result<StoredVectors> read_vectors(db::Connection& connection, VectorSource source, std::size_t limit) {
  const std::string_view sql = source == VectorSource::kLiveChunks ? kLiveVectorsSql : kAllVectorsSql;
  KESTRO_TRY(db::Statement statement, connection.prepare(sql));
  KESTRO_TRY_STATUS(statement.bind(1, limit));
  StoredVectors out;
  std::vector<db::Row> batch;
  batch.reserve(kRowBatch);
  while (true) {
    KESTRO_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    batch.push_back(statement.row());
    if (batch.size() == kRowBatch) KESTRO_TRY_STATUS(append_rows(batch, out));
  }
  // Takes what the loop left over: 10,000 rows go out as two batches of 4,096 and these last
  // 1,808.
  KESTRO_TRY_STATUS(append_rows(batch, out));
  return out;
}

// The span passed to each points into a local vector that is gone after the call, so each must
// copy what it keeps. An error from each ends the scan and is returned.
Status for_each_stored_vector(db::Connection& connection, VectorSource source,
                              const std::function<Status(std::int64_t id, std::span<const float>)>& each) {
  const std::string_view sql = source == VectorSource::kLiveChunks ? kLiveVectorsSql : kAllVectorsSql;
  KESTRO_TRY(db::Statement statement, connection.prepare(sql));
  // SQLite reads a negative LIMIT as no limit.
  KESTRO_TRY_STATUS(statement.bind(1, std::int64_t{-1}));
  while (true) {
    KESTRO_TRY(const bool has_row, statement.step());
    if (!has_row) return ok();
    const db::Row row = statement.row();
    KESTRO_TRY(const std::int64_t id, row.integer("id"));
    KESTRO_TRY(const db::Blob bytes, row.bytes("emb"));
    const Vector v = vector::decode_embedding_blob(bytes);
    // A blob that does not decode to a full embedding is skipped without an error, whereas an id
    // or embedding column that cannot be read ends the scan.
    if (!vector::is_full_embedding(v)) continue;
    KESTRO_TRY_STATUS(each(id, v));
  }
}

// The cells matter only for kCells, where an empty list selects no code rather than all of them.
// The code span lasts only as long as the call to each.
Status scan_codes(db::Connection& connection, CodeScope scope, std::span<const std::int64_t> cells,
                  const std::function<Status(std::int64_t chunk_id, std::span<const std::uint8_t> code)>& each) {
  std::string_view sql = kAllCodesSql;
  if (scope == CodeScope::kCells) sql = kCellCodesSql;
  if (scope == CodeScope::kCellLess) sql = kCellLessCodesSql;
  KESTRO_TRY(db::Statement statement, connection.prepare(sql));
  if (scope == CodeScope::kCells) KESTRO_TRY_STATUS(statement.bind(1, id_list(cells)));
  while (true) {
    KESTRO_TRY(const bool has_row, statement.step());
    if (!has_row) return ok();
    const db::Row row = statement.row();
    KESTRO_TRY(const std::int64_t chunk_id, row.integer("chunk_id"));
    KESTRO_TRY(const db::Blob code, row.bytes("codes"));
    KESTRO_TRY_STATUS(each(chunk_id, code));
  }
}

// A missing row reads as 0, so the first writer has base 0 and writes generation 1.
Result<std::int64_t> current_generation(db::Connection& connection) {
  KESTRO_TRY(const std::optional<db::Row> row, connection.query_one(kCurrentGenerationSql));
  if (!row) return std::int64_t{0};
  return row->integer("current_generation");
}

Result<std::optional<IndexStamp>> index_stamp(db::Connection& connection) {
  KESTRO_TRY(const std::optional<db::Row> row, connection.query_one(kIndexStampSql));
  if (!row) return std::optional<IndexStamp>();
  IndexStamp stamp;
  KESTRO_TRY(stamp.instance, row->integer("instance"));
  KESTRO_TRY(stamp.generation, row->integer("current_generation"));
  KESTRO_TRY(stamp.version, row->integer("version"));
  return std::optional<IndexStamp>(stamp);
}

// Read through the C API: a million rows as Row objects would cost about a
// second more of the first search after a start.
Status for_each_current_code(db::Connection& connection,
                             const std::function<Status(std::int64_t chunk_id, std::span<const std::uint8_t> code,
                                                        std::optional<std::int64_t> cell)>& each) {
  sqlite3* handle = connection.handle();
  sqlite3_stmt* raw = nullptr;
  const auto database_error = [handle] { return fail(std::string(sqlite3_errmsg(handle))); };
  if (sqlite3_prepare_v2(handle, kCurrentCodesInTableOrderSql.data(),
                         static_cast<int>(kCurrentCodesInTableOrderSql.size()), &raw, nullptr) != SQLITE_OK) {
    // A failed prepare leaves raw null and finalizing null does nothing, so the message read next
    // is still that of the prepare.
    sqlite3_finalize(raw);
    return database_error();
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  while (true) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) return fail(connection.step_error(rc, kCurrentCodesInTableOrderSql));
    // sqlite3_column_int64 converts other types without an error: the text abc would read as chunk
    // 0. Checking the type first makes such a row fail the scan.
    if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER) return fail(std::string(kUnreadableCodeRow));
    const std::int64_t chunk_id = sqlite3_column_int64(raw, 0);
    // The memory belongs to SQLite and lasts until the next step, so each must copy the bytes it
    // keeps. An empty or NULL blob comes back as a null pointer, which becomes an empty span
    // below.
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 1));
    std::optional<std::int64_t> cell;
    // sqlite3_column_int64 turns NULL into 0, so without this check a code without a cell would
    // look like one in cell 0.
    if (sqlite3_column_type(raw, 2) != SQLITE_NULL) cell = sqlite3_column_int64(raw, 2);
    KESTRO_TRY_STATUS(each(chunk_id, std::span<const std::uint8_t>(bytes, bytes == nullptr ? 0 : size), cell));
  }
}

// ---------------------------------------------------------- GenerationWriter

namespace {

// The write turn of the index in this process.
std::mutex& index_write_turn() {
  // Other processes do not share this mutex. Against those, the current generation is checked
  // again inside the transactions that switch it or fill in missing codes.
  static std::mutex turn;
  return turn;
}

// A code without a cell takes its chunk's cell in the base generation: a new
// codebook leaves the cells as they were.
constexpr std::string_view kWriteCodeSql =
    "INSERT INTO pq_codes (generation, chunk_id, codes, cell_id)\n"
    "         VALUES (?1, ?2, ?3, COALESCE(?4, (SELECT b.cell_id FROM pq_codes b\n"
    "                                           WHERE b.generation = ?5 AND b.chunk_id = ?2)))\n"
    "         ON CONFLICT(generation, chunk_id) DO UPDATE SET codes = excluded.codes,\n"
    "                                                         cell_id = excluded.cell_id";

// Generations other than the current one: older ones whose deletion was cut
// short, newer ones whose write stopped before the switch.
constexpr std::string_view kOlderGenerationSql =
    "SELECT MAX(generation) AS generation FROM pq_codes WHERE generation < ?1";
constexpr std::string_view kNewerGenerationSql =
    "SELECT MIN(generation) AS generation FROM pq_codes WHERE generation > ?1";

// SQLite takes no LIMIT on DELETE unless built with that option, so a subquery picks the rowids of
// one batch.
constexpr std::string_view kDeleteGenerationRowsSql =
    "DELETE FROM pq_codes WHERE rowid IN\n"
    "         (SELECT rowid FROM pq_codes WHERE generation = ?1 LIMIT ?2)";

// Succeeds only while the write's base generation is still current.
constexpr std::string_view kSwitchGenerationSql =
    "INSERT INTO pq_index_state (id, current_generation) VALUES (1, ?2)\n"
    "         ON CONFLICT(id) DO UPDATE SET current_generation = excluded.current_generation\n"
    "         WHERE pq_index_state.current_generation = ?1";

constexpr std::string_view kIndexReplacedText = "the vector index was replaced while this write ran";

// Stored vectors without a code in generation ?1, from the chunk after ?2 on,
// in chunk order. Every vector written since the plain rows exist has one;
// the older ones were read from the vector table by the write that made the
// generation.
constexpr std::string_view kVectorsWithoutCodeSql =
    "SELECT v.chunk_id AS id, v.embedding AS emb FROM chunk_vectors v\n"
    "         WHERE v.chunk_id > ?2\n"
    "           AND NOT EXISTS (SELECT 1 FROM pq_codes c WHERE c.generation = ?1 AND c.chunk_id = v.chunk_id)\n"
    "         ORDER BY v.chunk_id LIMIT ?3";

// A code its chunk got since the read is kept, and a chunk whose vector went
// since gets none. Without a cell the code takes the chunk's cell in ?5.
constexpr std::string_view kWriteMissingCodeSql =
    "INSERT INTO pq_codes (generation, chunk_id, codes, cell_id)\n"
    "         SELECT ?1, ?2, ?3, COALESCE(?4, (SELECT b.cell_id FROM pq_codes b\n"
    "                                          WHERE b.generation = ?5 AND b.chunk_id = ?2))\n"
    "         WHERE EXISTS (SELECT 1 FROM chunk_vectors v WHERE v.chunk_id = ?2)\n"
    "         ON CONFLICT(generation, chunk_id) DO NOTHING";

// At most one batch of stored vectors without a code in `generation`, after
// chunk `after`, with their codes.
Result<std::vector<CodeWrite>> missing_codes(db::Connection& connection, std::int64_t generation, std::int64_t& after,
                                             std::size_t limit, const CodeOf& code_of) {
  // The caller passes after back in to continue. With vectors 3, 8 and 12 lacking codes and a
  // limit of 2, the first call covers 3 and 8 and sets after to 8, the second covers 12, and the
  // third finds no row and sets the largest integer.
  KESTRO_TRY(const std::vector<db::Row> rows,
             connection.query(kVectorsWithoutCodeSql, generation, after, static_cast<std::int64_t>(limit)));
  std::vector<CodeWrite> codes;
  for (const db::Row& row : rows) {
    // Moves on for each row read, also for those skipped below. Vectors that cannot be coded never
    // gain a code, so they would otherwise be read again without end.
    KESTRO_TRY(after, row.integer("id"));
    KESTRO_TRY(const db::Blob bytes, row.bytes("emb"));
    const Vector v = vector::decode_embedding_blob(bytes);
    if (!vector::is_full_embedding(v)) continue;
    if (std::optional<CodeWrite> code = code_of(after, v)) codes.push_back(*code);
  }
  if (rows.empty()) after = std::numeric_limits<std::int64_t>::max();
  return codes;
}

// The generation one of the two statements above finds beside `current`.
Result<std::optional<std::int64_t>> generation_beside(db::Connection& connection, std::string_view sql,
                                                      std::int64_t current) {
  // MAX or MIN over no rows still gives one row, holding NULL, so the absence of such a generation
  // arrives as an empty optional from optional_integer.
  KESTRO_TRY(const std::optional<db::Row> row, connection.query_one(sql, current));
  if (!row) return std::optional<std::int64_t>();
  return row->optional_integer("generation");
}

Result<std::optional<std::int64_t>> other_generation(db::Connection& connection, std::int64_t current) {
  for (const std::string_view sql : {kOlderGenerationSql, kNewerGenerationSql}) {
    KESTRO_TRY(const std::optional<std::int64_t> generation, generation_beside(connection, sql, current));
    if (generation) return generation;
  }
  return std::optional<std::int64_t>();
}

}  // namespace

// The write turn and the one connection of a write, and the pause before
// each of its transactions but the first.
struct GenerationWriter::Turn {
  // Building a Turn blocks until the running writer is done. The lock is declared first and so
  // released last, after the connection has been given up.
  std::unique_lock<std::mutex> lock{index_write_turn()};
  std::optional<db::PooledConnection> connection;
  bool wrote = false;

  db::Connection& db() { return connection->get(); }

  // Called before a transaction begins, so cancelling stops a write between transactions and not
  // within one, and the sleep holds no write lock. The pause leaves room for other writers of the
  // database.
  Status before_transaction(const GenerationWriteOptions& options) {
    if (options.cancel != nullptr && options.cancel->cancelled()) return fail(kCancelled);
    if (wrote && options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
    wrote = true;
    return ok();
  }

  // Gives a code to every stored vector that has none in `generation`, which
  // must stay current: a batch read, then written in one transaction.
  Status add_missing_codes(std::int64_t generation, std::int64_t base, const CodeOf& code_of,
                           const GenerationWriteOptions& options) {
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    while (after != std::numeric_limits<std::int64_t>::max()) {
      KESTRO_TRY_STATUS(before_transaction(options));
      // Reads and codes the batch before the write transaction opens, so that the coding does not
      // hold up other writers. Chunks may change in between, which the insert statement checks row
      // by row.
      KESTRO_TRY(const std::vector<CodeWrite> codes,
                 missing_codes(db(), generation, after, options.batch_rows, code_of));
      // Returns to the loop condition, which ends the work if no row was left and reads on if this
      // batch merely held nothing to code.
      if (codes.empty()) continue;
      KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(db(), db::Transaction::Mode::kImmediate));
      // The immediate transaction already holds the write lock, so the generation cannot change
      // between this check and the commit.
      KESTRO_TRY(const std::int64_t current, current_generation(db()));
      if (current != generation) return fail(std::string(kIndexReplacedText));
      for (const CodeWrite& code : codes) {
        KESTRO_TRY_STATUS(db().execute(kWriteMissingCodeSql, generation, code.chunk_id,
                                       std::span<const std::uint8_t>(code.code), code.cell, base));
      }
      KESTRO_TRY_STATUS(transaction.commit());
      if (options.after_step) options.after_step(WriteStep::kMissingCodes);
    }
    if (options.after_step) options.after_step(WriteStep::kCaughtUp);
    return ok();
  }

  // Deletes one generation's rows, a batch per transaction.
  Status delete_generation(std::int64_t generation, const GenerationWriteOptions& options) {
    // Repeats until a delete finds nothing: 2,500 rows with a batch of 1,000 take deletes of
    // 1,000, 1,000, 500 and 0. Each commits on its own, as no transaction is opened around them.
    while (true) {
      KESTRO_TRY_STATUS(before_transaction(options));
      KESTRO_TRY(const std::int64_t deleted,
                 db().execute(kDeleteGenerationRowsSql, generation, static_cast<std::int64_t>(options.batch_rows)));
      if (deleted == 0) return ok();
    }
  }
};

Result<GenerationWriter> GenerationWriter::begin(const db::DbPool& pool, GenerationWriteOptions options) {
  // With a batch of 0, LIMIT 0 would delete nothing and the loop below would find the same
  // leftover forever.
  if (options.batch_rows == 0) options.batch_rows = 1;
  // The turn comes first, so that a waiting writer holds no pooled connection and the base is read
  // after an earlier writer's switch.
  auto turn = std::make_unique<Turn>();
  KESTRO_TRY(turn->connection, pool.acquire());
  KESTRO_TRY(const std::int64_t base, current_generation(turn->db()));
  while (true) {
    // With base 4, rows left under 3 or 5 go first. This write uses 5 itself, and stale rows
    // there, say of chunks deleted since, would become current with the switch.
    KESTRO_TRY(const std::optional<std::int64_t> leftover, other_generation(turn->db(), base));
    if (!leftover) break;
    KESTRO_TRY_STATUS(turn->delete_generation(*leftover, options));
  }
  return GenerationWriter(std::move(turn), std::move(options), base, base + 1);
}

GenerationWriter::GenerationWriter(std::unique_ptr<Turn> turn, GenerationWriteOptions options, std::int64_t base,
                                   std::int64_t generation)
    : turn_(std::move(turn)), options_(std::move(options)), base_(base), generation_(generation) {
  pending_.reserve(options_.batch_rows);
}

// Defined here, where Turn is a complete type, which unique_ptr needs to destroy it. A moved-from
// writer has no turn left and must not be used for writing.
GenerationWriter::GenerationWriter(GenerationWriter&&) noexcept = default;

// Dropping a writer before make_current discards the codes still pending and frees the turn. Rows
// already committed stay under a generation that is not current until the next begin deletes them.
GenerationWriter::~GenerationWriter() = default;

Status GenerationWriter::add(const CodeWrite& code) {
  pending_.push_back(code);
  if (pending_.size() >= options_.batch_rows) return flush();
  return ok();
}

// Writes pending_ in as many transactions as the row and time limits call for. The rows go under
// generation_, which is not current yet, so searches do not see a half-written set.
Status GenerationWriter::flush() {
  db::Connection& connection = turn_->db();
  std::size_t next = 0;
  while (next < pending_.size()) {
    KESTRO_TRY_STATUS(turn_->before_transaction(options_));
    KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(connection, db::Transaction::Mode::kImmediate));
    const auto started = std::chrono::steady_clock::now();
    std::size_t in_transaction = 0;
    while (next < pending_.size()) {
      const CodeWrite& code = pending_[next];
      KESTRO_TRY_STATUS(connection.execute(kWriteCodeSql, generation_, code.chunk_id,
                                           std::span<const std::uint8_t>(code.code), code.cell, base_));
      ++next;
      ++in_transaction;
      // Checked after a row is written, so each transaction holds at least one and the loop moves
      // on however short batch_time is. If time runs out after 300 of 1,000 pending rows, the
      // outer loop opens a new transaction for the other 700.
      if (in_transaction >= options_.batch_rows || std::chrono::steady_clock::now() - started >= options_.batch_time) {
        break;
      }
    }
    KESTRO_TRY_STATUS(transaction.commit());
    // Counts committed rows only. The callback runs after the commit, so an error from it stops
    // the write but leaves that batch stored.
    written_ += in_transaction;
    if (options_.after_batch) KESTRO_TRY_STATUS(options_.after_batch(written_));
  }
  pending_.clear();
  return ok();
}

Status GenerationWriter::make_current(std::span<const IndexSetting> settings,
                                      const std::function<Status(db::Connection&)>& check, const CodeOf& code_of) {
  KESTRO_TRY_STATUS(flush());
  db::Connection& connection = turn_->db();
  KESTRO_TRY_STATUS(turn_->before_transaction(options_));
  {
    KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(connection, db::Transaction::Mode::kImmediate));
    // Runs under the write lock, so what the check finds in the database still holds at the
    // commit. The settings and the switch share this transaction and take effect together.
    if (check) KESTRO_TRY_STATUS(check(connection));
    for (const IndexSetting& setting : settings) {
      KESTRO_TRY_STATUS(write_setting(connection, setting.key, setting.value));
    }
    KESTRO_TRY(const std::int64_t switched, connection.execute(kSwitchGenerationSql, base_, generation_));
    // One row changes if the state still names base_, or if no state row existed and one is
    // inserted. Had another process moved it from 4 to 5 while this write ran from base 4, no row
    // would change and the write would end before its commit.
    if (switched != 1) return fail(std::string(kIndexReplacedText));
    KESTRO_TRY_STATUS(transaction.commit());
  }
  if (options_.after_step) options_.after_step(WriteStep::kSwitched);
  // Has to come before the deletion: codes without a cell take it from the base_ rows, and base_
  // rows left behind are how complete_switch recognises unfinished work.
  if (code_of) KESTRO_TRY_STATUS(turn_->add_missing_codes(generation_, base_, code_of, options_));
  // Searches no longer read the old rows; what a failure leaves here, the
  // next writer deletes.
  (void)turn_->delete_generation(base_, options_);
  return ok();
}

// Rows older than the current generation show that a switch was made but not followed through.
// Without them there is nothing to do and make_code_of is not called. An empty CodeOf skips the
// coding, and the old rows are just deleted.
Status GenerationWriter::complete_switch(const db::DbPool& pool, const GenerationWriteOptions& options,
                                         const std::function<Result<CodeOf>()>& make_code_of) {
  Turn turn;
  KESTRO_TRY(turn.connection, pool.acquire());
  KESTRO_TRY(const std::int64_t current, current_generation(turn.db()));
  KESTRO_TRY(std::optional<std::int64_t> older, generation_beside(turn.db(), kOlderGenerationSql, current));
  if (!older) return ok();
  KESTRO_TRY(const CodeOf code_of, make_code_of());
  if (code_of) KESTRO_TRY_STATUS(turn.add_missing_codes(current, *older, code_of, options));
  while (older) {
    KESTRO_TRY_STATUS(turn.delete_generation(*older, options));
    // Works down from the highest older generation: with 7 current and rows under 6 and 3, it
    // deletes 6 and then 3.
    KESTRO_TRY(older, generation_beside(turn.db(), kOlderGenerationSql, current));
  }
  return ok();
}

Result<std::vector<std::optional<std::string>>> chunk_contents(db::Connection& connection,
                                                               std::span<const std::int64_t> ids) {
  // One entry per requested id, in the same order. Nothing here looks at is_deleted, so a chunk of
  // a deleted document still returns its content while its row exists.
  std::vector<std::optional<std::string>> out(ids.size());
  if (ids.empty()) return out;
  KESTRO_TRY(const std::vector<db::Row> rows, connection.query(kChunkContentsSql, id_list(ids)));
  std::unordered_map<std::int64_t, std::string> found;
  found.reserve(rows.size());
  for (const db::Row& row : rows) {
    KESTRO_TRY(const std::int64_t id, row.integer("id"));
    // A content that is not text reads as missing, as a deleted chunk does.
    auto content = row.text("content");
    if (content) found.emplace(id, std::move(*content));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Copied and not moved, as an id may be named twice: {5, 9, 5} with no chunk 9 gives the text
    // of 5, nothing, and the text of 5 again.
    if (auto it = found.find(ids[i]); it != found.end()) out[i] = it->second;
  }
  return out;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> first_live_chunks(db::Connection& connection,
                                                                            std::span<const std::int64_t> ids,
                                                                            std::size_t limit) {
  using Found = std::pair<std::int64_t, std::pair<std::int64_t, std::string>>;  // position, chunk
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (ids.empty() || limit == 0) return out;
  KESTRO_TRY(db::Statement statement, connection.prepare(kLiveChunksInOrderSql));
  KESTRO_TRY_STATUS(statement.bind(1, id_list(ids)));
  std::vector<Found> found;
  // The rows come in the order of the ids as long as the loop runs as
  // written; should they not, every row is read and put in that order.
  bool in_order = true;
  // While positions rise, reading stops at limit rows. A position that does not rise turns the
  // early stop off: with limit 3 and positions 4, 1, 0, 7, all four are read and sorting leaves 0,
  // 1 and 4.
  while (!in_order || found.size() < limit) {
    KESTRO_TRY(const bool more, statement.step());
    if (!more) break;
    const db::Row row = statement.row();
    KESTRO_TRY(const std::int64_t position, row.integer("position"));
    KESTRO_TRY(const std::int64_t id, row.integer("id"));
    KESTRO_TRY(std::string content, row.text("content"));
    if (!found.empty() && position <= found.back().first) in_order = false;
    found.push_back({position, {id, std::move(content)}});
  }
  if (!in_order) {
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.first < b.first; });
  }
  const std::size_t keep = std::min(limit, found.size());
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(std::move(found[i].second));
  return out;
}

Result<std::vector<db::Row>> candidate_vector_rows(db::Connection& connection, std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::vector<db::Row>();
  return connection.query(kCandidateVectorsSql, id_list(ids));
}

Result<std::vector<db::Row>> exact_neighbour_rows(db::Connection& connection, std::span<const float> query,
                                                  std::int32_t k) {
  const std::string query_json = json::write(Vector(query.begin(), query.end()));
  return connection.query(kExactNeighboursSql, query_json, k);
}

// ------------------------------------------------ the embedding batches' writes

constexpr std::string_view kPendingChunksSql =
    "SELECT c.id, c.content FROM document_chunks c\n"
    "         JOIN documents d ON d.id = c.doc_id\n"
    "         WHERE c.doc_id = ?1 AND d.is_deleted = FALSE\n"
    "           AND NOT EXISTS (SELECT 1 FROM vec_embeddings v WHERE v.document_chunk_id = c.id)\n"
    "         ORDER BY c.id";

// Chunks that already have a row in vec_embeddings are left out, so a repeat after an interrupted
// run returns only the rest. A deleted or unknown document gives an empty list, not an error.
Result<std::vector<PendingChunk>> chunks_without_vectors(db::Connection& connection, std::int64_t doc_id) {
  KESTRO_TRY(const std::vector<db::Row> rows, connection.query(kPendingChunksSql, doc_id));
  return db::map_rows_strict(rows, [](const db::Row& row) -> Result<PendingChunk> {
    PendingChunk chunk;
    KESTRO_TRY(chunk.id, row.integer("id"));
    KESTRO_TRY(chunk.content, row.text("content"));
    return chunk;
  });
}

// Must keep the same conditions as kPendingChunksSql, or the count and the list of pending chunks
// would disagree.
constexpr std::string_view kCountPendingChunksSql =
    "SELECT COUNT(*) AS n FROM document_chunks c\n"
    "         JOIN documents d ON d.id = c.doc_id\n"
    "         WHERE c.doc_id = ?1 AND d.is_deleted = FALSE\n"
    "           AND NOT EXISTS (SELECT 1 FROM vec_embeddings v WHERE v.document_chunk_id = c.id)";

Result<std::int64_t> count_chunks_without_vectors(db::Connection& connection, std::int64_t doc_id) {
  KESTRO_TRY(auto row, connection.query_one(kCountPendingChunksSql, doc_id));
  if (!row) return std::int64_t{0};
  return row->integer("n");
}

constexpr std::string_view kStoreRowVectorSql =
    "INSERT INTO chunk_vectors (chunk_id, embedding) VALUES (?1, ?2)\n"
    "         ON CONFLICT(chunk_id) DO UPDATE SET embedding = excluded.embedding";

// Fills chunk_vectors only, the table from which missing codes are made; vec_embeddings is not
// touched. A second write for a chunk replaces its vector, and this function leaves any code made
// from the earlier one as it is.
Status write_vector_row(db::Connection& connection, std::int64_t chunk_id, std::span<const float> embedding) {
  const std::string blob = vector::encode_embedding_blob(embedding);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  KESTRO_TRY_STATUS(connection.execute(kStoreRowVectorSql, chunk_id, bytes));
  return ok();
}

}  // namespace kestro::vault_index
