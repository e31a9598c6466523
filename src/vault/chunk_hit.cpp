#include "vault/chunk_hit.h"

#include <utility>

#include "db/sqlite.h"

namespace kestro::vault {

Result<ChunkSourceRow> chunk_source_row_from_row(const db::Row& row) {
  ChunkSourceRow out;
  KESTRO_TRY(out.chunk_id, row.integer("chunk_id"));
  KESTRO_TRY(out.filename, row.text("filename"));
  KESTRO_TRY(out.source_path, row.text("source_path"));
  KESTRO_TRY(out.indexed_by_node_id, row.optional_text("indexed_by_node_id"));
  KESTRO_TRY(out.page, row.optional_integer("page"));
  KESTRO_TRY(out.ocr_language, row.optional_text("ocr_language"));
  return out;
}

VaultChunkHit make_vault_chunk_hit(std::int64_t chunk_id, std::string content,
                                   const ChunkSourceRow& source) {
  return VaultChunkHit{chunk_id,          std::move(content),        source.filename,
                       source.source_path, source.indexed_by_node_id, source.page,
                       source.ocr_language};
}

}  // namespace kestro::vault
