// One vault search hit and the source row it is resolved from. Plain values;
// the row reader is strict (a missing column or one of another type fails).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"

namespace kestro::db {
class Row;
}

namespace kestro::vault {

// A retrieved passage with its document and source.
struct VaultChunkHit {
  std::int64_t chunk_id = 0;
  std::string content;
  std::string filename;
  std::string source_path;
  std::optional<std::string> indexed_by_node_id;  // absent: indexed locally
  std::optional<std::int64_t> page;               // 1-based PDF page the chunk starts on
  std::optional<std::string> ocr_language;        // BCP-47 tag, only for finished OCR
  friend bool operator==(const VaultChunkHit&, const VaultChunkHit&) = default;
};

// Written with every key, an absent optional as null.
constexpr auto json_fields(json::Tag<VaultChunkHit>) {
  return json::record<VaultChunkHit>(
      "VaultChunkHit", json::field("chunk_id", &VaultChunkHit::chunk_id),
      json::field("content", &VaultChunkHit::content), json::field("filename", &VaultChunkHit::filename),
      json::field("source_path", &VaultChunkHit::source_path),
      json::field("indexed_by_node_id", &VaultChunkHit::indexed_by_node_id), json::field("page", &VaultChunkHit::page),
      json::field("ocr_language", &VaultChunkHit::ocr_language));
}

// One row of the source lookup that resolves chunk ids to their documents.
struct ChunkSourceRow {
  std::int64_t chunk_id = 0;
  std::string filename;
  std::string source_path;
  std::optional<std::string> indexed_by_node_id;
  std::optional<std::int64_t> page;
  std::optional<std::string> ocr_language;
  friend bool operator==(const ChunkSourceRow&, const ChunkSourceRow&) = default;
};

// Reads the columns "chunk_id", "filename", "source_path" (required) and
// "indexed_by_node_id", "page", "ocr_language" (NULL reads as absent).
Result<ChunkSourceRow> chunk_source_row_from_row(const db::Row& row);

// The hit for a fused chunk: its id and text from the search, the rest from
// its source row.
VaultChunkHit make_vault_chunk_hit(std::int64_t chunk_id, std::string content, const ChunkSourceRow& source);

// The source rows of the chunks (ordered by chunk id, each id once), in one
// statement with a numbered placeholder per id; no statement for no ids.
// Blocking. Fails with the database error, or the first row that does not
// decode. Documents are not filtered on deletion: callers pass chunks that
// their searches found among live documents.
Result<std::vector<ChunkSourceRow>> lookup_chunk_sources(const db::DbPool& pool,
                                                         std::span<const std::int64_t> chunk_ids);

}  // namespace kestro::vault
