#include "core/vault-engine/index/index_store.h"

#include <unordered_map>
#include <utility>

#include "base/json/record.h"
#include "config/config_table.h"
#include "core/vault-engine/index/vector_rows.h"

namespace kestro::vault_index {
namespace {

constexpr std::string_view kLiveChunkCountSql =
    "SELECT COUNT(*) AS n FROM document_chunks c\n"
    "         JOIN documents d ON d.id = c.doc_id WHERE d.is_deleted = FALSE";

constexpr std::string_view kLiveVectorsSql =
    "SELECT v.document_chunk_id AS id, v.embedding AS emb\n"
    "         FROM vec_embeddings v\n"
    "         JOIN document_chunks c ON c.id = v.document_chunk_id\n"
    "         JOIN documents d ON d.id = c.doc_id\n"
    "         WHERE d.is_deleted = FALSE\n"
    "         LIMIT ?1";
constexpr std::string_view kAllVectorsSql =
    "SELECT document_chunk_id AS id, embedding AS emb FROM vec_embeddings LIMIT ?1";
constexpr std::string_view kEveryVectorSql = "SELECT document_chunk_id AS id, embedding AS emb FROM vec_embeddings";

// A code without a cell keeps the cell its chunk had: the cells come from
// the centroids, which a new codebook does not change.
constexpr std::string_view kWriteCodeSql =
    "INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(chunk_id) DO UPDATE SET codes = excluded.codes,\n"
    "                                            cell_id = COALESCE(excluded.cell_id, pq_codes.cell_id)";
constexpr std::string_view kCodeIdsSql = "SELECT chunk_id FROM pq_codes";
constexpr std::string_view kDeleteCodeSql = "DELETE FROM pq_codes WHERE chunk_id = ?1";

constexpr std::string_view kAllCodesSql = "SELECT chunk_id, codes FROM pq_codes LIMIT 2000000";
// A cell named twice is read once, as in any IN list; the list is one JSON
// array, so one statement serves any number of cells.
constexpr std::string_view kCellCodesSql =
    "SELECT chunk_id, codes FROM pq_codes WHERE cell_id IN (SELECT value FROM json_each(?1))";
// Codes written without a cell: by the codebook command, or for vectors
// that reached the table while no centroids were stored. The index on
// cell_id serves this query as it serves the cell scan.
constexpr std::string_view kCellLessCodesSql =
    "SELECT chunk_id, codes FROM pq_codes WHERE cell_id IS NULL LIMIT 2000000";

constexpr std::string_view kChunkContentsSql =
    "SELECT c.id, c.content FROM document_chunks c\n"
    "         WHERE c.id IN (SELECT value FROM json_each(?1))";

constexpr std::string_view kCandidateRowsSql =
    "SELECT c.id, c.content, v.embedding\n"
    "         FROM document_chunks c\n"
    "         JOIN vec_embeddings v ON v.document_chunk_id = c.id\n"
    "         JOIN documents d ON c.doc_id = d.id\n"
    "         WHERE d.is_deleted = FALSE AND c.id IN (SELECT value FROM json_each(?1))";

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

Status append_rows(std::vector<db::Row>& batch, StoredVectors& out) {
  KESTRO_TRY(std::vector<vector::IdVector> pairs, vector::collect_ivf_training_rows(batch));
  batch.clear();
  for (auto& [id, v] : pairs) {
    out.ids.push_back(id);
    out.flat.insert(out.flat.end(), v.begin(), v.end());
  }
  return ok();
}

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
  KESTRO_TRY_STATUS(append_rows(batch, out));
  return out;
}

Status for_each_stored_vector(db::Connection& connection,
                              const std::function<Status(std::int64_t id, std::span<const float>)>& each) {
  KESTRO_TRY(db::Statement statement, connection.prepare(kEveryVectorSql));
  while (true) {
    KESTRO_TRY(const bool has_row, statement.step());
    if (!has_row) return ok();
    const db::Row row = statement.row();
    KESTRO_TRY(const std::int64_t id, row.integer("id"));
    KESTRO_TRY(const db::Blob bytes, row.bytes("emb"));
    const Vector v = vector::decode_embedding_blob(bytes);
    if (!vector::is_full_embedding(v)) continue;
    KESTRO_TRY_STATUS(each(id, v));
  }
}

Status write_code(db::Connection& connection, const CodeWrite& write) {
  KESTRO_TRY_STATUS(connection.execute(kWriteCodeSql, write.chunk_id, write.code, write.cell));
  return ok();
}

Status delete_codes_except(db::Connection& connection, const std::unordered_set<std::int64_t>& keep) {
  KESTRO_TRY(const std::vector<db::Row> rows, connection.query(kCodeIdsSql));
  for (const db::Row& row : rows) {
    KESTRO_TRY(const std::int64_t id, row.integer("chunk_id"));
    if (keep.count(id) == 0) KESTRO_TRY_STATUS(connection.execute(kDeleteCodeSql, id));
  }
  return ok();
}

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

Result<std::vector<std::optional<std::string>>> chunk_contents(db::Connection& connection,
                                                               std::span<const std::int64_t> ids) {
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
    if (auto it = found.find(ids[i]); it != found.end()) out[i] = it->second;
  }
  return out;
}

Result<std::vector<db::Row>> candidate_rows(db::Connection& connection, std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::vector<db::Row>();
  return connection.query(kCandidateRowsSql, id_list(ids));
}

Result<std::vector<db::Row>> exact_neighbour_rows(db::Connection& connection, std::span<const float> query,
                                                  std::int32_t k) {
  const std::string query_json = json::write(Vector(query.begin(), query.end()));
  return connection.query(kExactNeighboursSql, query_json, k);
}

}  // namespace kestro::vault_index
