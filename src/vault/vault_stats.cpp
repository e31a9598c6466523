/*
 * Reads the vault's counters and two short lists, each with a single statement on a pooled
 * connection. The counters go through one helper that expects a single row with a column n. Live
 * counts pass their errors on, while the vector counts fall back to zero and are followed by a
 * damage check. The two list readers drop errors and return an empty list.
 */
#include "vault/vault_stats.h"

#include <string_view>

namespace kestro::vault {
namespace {

constexpr std::string_view kLiveDocumentsSql = "SELECT COUNT(*) AS n FROM documents WHERE is_deleted = FALSE";
// Chunk rows can outlast the soft deletion of their document, so the join is what keeps them out
// of the total.
constexpr std::string_view kLiveChunksSql =
    "SELECT COUNT(*) AS n FROM document_chunks c\n"
    "JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE";
// SUM over no rows is NULL in SQL, so an empty vault relies on the helper reading NULL as 0.
constexpr std::string_view kLiveSizeSql = "SELECT SUM(size_bytes) AS n FROM documents WHERE is_deleted = FALSE";
// Cannot be prepared when vec_embeddings does not exist; the caller turns that failure into 0.
constexpr std::string_view kIndexedChunksSql =
    "SELECT COUNT(*) AS n FROM document_chunks c\n"
    "JOIN vec_embeddings v ON c.id = v.document_chunk_id\n"
    "JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE";
constexpr std::string_view kVectorTableSql =
    "SELECT COUNT(*) AS n FROM sqlite_master WHERE type='table' AND name='vec_embeddings'";

// One single-value statement on its own pooled connection; NULL reads as 0.
Result<std::int64_t> single_count(const db::DbPool& pool, std::string_view sql) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(sql));
  if (!row) return std::int64_t{0};
  return row->integer("n");
}

}  // namespace

Result<VaultStats> vault_get_stats(const db::DbPool& pool) {
  VaultStats stats;
  KESTRO_TRY(stats.total_documents, single_count(pool, kLiveDocumentsSql));
  KESTRO_TRY(stats.total_chunks, single_count(pool, kLiveChunksSql));
  KESTRO_TRY(stats.total_size_bytes, single_count(pool, kLiveSizeSql));
  // value_or hides every error, a missing table and a damaged file alike, so the damage check has
  // to stay after both of these reads.
  stats.indexed_count = single_count(pool, kIndexedChunksSql).value_or(0);
  stats.vec_available = single_count(pool, kVectorTableSql).value_or(0) > 0;
  // A count that met a damaged page is not "no vectors".
  KESTRO_TRY_STATUS(pool.damage().intact());
  return stats;
}

// Sources with equal counts come in no fixed order.
constexpr std::string_view kSourceCountsSql =
    "SELECT source, COUNT(*) AS n FROM vault_documents GROUP BY source ORDER BY COUNT(*) DESC";
std::vector<SourceCount> vault_source_counts(const db::DbPool& pool) {
  std::vector<SourceCount> counts;
  auto connection = pool.acquire();
  if (!connection) return counts;
  auto rows = (*connection)->query(kSourceCountsSql);
  if (!rows) return counts;
  for (const db::Row& row : *rows) {
    // A NULL source is listed under an empty name and is not skipped.
    counts.push_back({.source = row.text("source").value_or(""), .documents = row.integer("n").value_or(0)});
  }
  return counts;
}

constexpr std::string_view kLiveDocumentNamesSql =
    "SELECT filename FROM documents WHERE is_deleted = FALSE ORDER BY filename ASC";

std::vector<std::string> live_document_names(const db::DbPool& pool) {
  std::vector<std::string> names;
  auto connection = pool.acquire();
  if (!connection) return names;
  auto rows = (*connection)->query(kLiveDocumentNamesSql);
  if (!rows) return names;
  for (const db::Row& row : *rows) names.push_back(row.text("filename").value_or(""));
  return names;
}

}  // namespace kestro::vault
