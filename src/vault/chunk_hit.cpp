/*
 * Resolves chunk ids from a search to their documents and joins the result with the passage text.
 * lookup_chunk_sources runs the query, chunk_source_row_from_row decodes each row, and
 * make_vault_chunk_hit combines one decoded row with the fused text.
 */
#include "vault/chunk_hit.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/sqlite.h"
#include "vault/search_terms.h"

namespace kestro::vault {

Result<ChunkSourceRow> chunk_source_row_from_row(const db::Row& row) {
  ChunkSourceRow out;
  // Each KESTRO_TRY returns the first error, so a partly filled row never reaches the caller.
  KESTRO_TRY(out.chunk_id, row.integer("chunk_id"));
  KESTRO_TRY(out.filename, row.text("filename"));
  KESTRO_TRY(out.source_path, row.text("source_path"));
  KESTRO_TRY(out.indexed_by_node_id, row.optional_text("indexed_by_node_id"));
  KESTRO_TRY(out.page, row.optional_integer("page"));
  KESTRO_TRY(out.ocr_language, row.optional_text("ocr_language"));
  return out;
}

VaultChunkHit make_vault_chunk_hit(std::int64_t chunk_id, std::string content, const ChunkSourceRow& source) {
  return VaultChunkHit{chunk_id,    std::move(content), source.filename, source.source_path, source.indexed_by_node_id,
                       source.page, source.ocr_language};
}

Result<std::vector<ChunkSourceRow>> lookup_chunk_sources(const db::DbPool& pool,
                                                         std::span<const std::int64_t> chunk_ids) {
  if (chunk_ids.empty()) return std::vector<ChunkSourceRow>{};
  // The CASE has no ELSE, so a document whose OCR is not done yields NULL and reads as having no
  // language. The inner join drops ids without a chunk or document, so the result can be shorter
  // than the input.
  const std::string sql = fmt::format(
      "SELECT DISTINCT c.id AS chunk_id, d.filename, d.source_path, d.indexed_by_node_id, c.page,\n"
      "CASE WHEN d.ocr_status = 'done' THEN d.ocr_language END AS ocr_language\n"
      "FROM document_chunks c\n"
      "JOIN documents d ON c.doc_id = d.id\n"
      "WHERE c.id IN ({})\n"
      "ORDER BY c.id ASC",
      fmt::join(build_sql_placeholders(chunk_ids.size(), 0), ", "));
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto statement, connection->prepare(sql));
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    // SQL parameters count from 1, so chunk_ids[0] binds to parameter 1.
    KESTRO_TRY_STATUS(statement.bind(static_cast<int>(i + 1), chunk_ids[i]));
  }
  KESTRO_TRY(auto rows, statement.all());
  return db::map_rows_strict(rows, chunk_source_row_from_row);
}

}  // namespace kestro::vault
