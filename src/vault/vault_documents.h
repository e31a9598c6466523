// Documents that come from connectors or another workstation
// (`vault_documents`, one row per source and external id), and the
// workstation's node id the vault stamps on what it indexes.
//
// Blocking: each call runs its statements on a pooled connection (run it on
// the blocking pool). Failures are the database error's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "peer_sync/sync_records.h"

namespace kestro::vault {

// A replicated document as the export reads it.
struct VaultDocumentRow {
  std::string source;
  std::string external_id;
  std::string title;
  std::string content;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> hash_blake3;
  std::string updated_at;
  friend bool operator==(const VaultDocumentRow&, const VaultDocumentRow&) = default;
};

// What the receive compares a stored document by.
struct VaultDocumentVersion {
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> hash_blake3;
  std::string updated_at;
  friend bool operator==(const VaultDocumentVersion&, const VaultDocumentVersion&) = default;
};

// The workstation's node id: the stored one, or one made and stored now
// (the same id the start-up answers; an empty stored value is replaced, a
// non-empty one never is).
Result<std::string> get_or_create_node_id(const db::DbPool& pool);

// Inserts the document, or replaces the title, content, size, digest, node
// and updated_at of the row with its source and external id (its
// indexed_at stays). A size above the largest stored integer is refused.
// updated_at is the database's datetime('now').
Status upsert_vault_document(const db::DbPool& pool, const peer_sync::RemoteDocument& document);
// The same with the version's own updated_at text, for a version received
// from another workstation: it keeps the time its origin gave it.
Status upsert_vault_document_at(const db::DbPool& pool, const peer_sync::RemoteDocument& document,
                                std::string_view updated_at);

// The stored version of the document with this source and external id, and
// its content when no digest is stored (so the caller can hash it); nothing
// when there is no such row.
struct StoredVersion {
  VaultDocumentVersion version;
  std::optional<std::string> unhashed_content;
};
Result<std::optional<StoredVersion>> find_vault_document_version(const db::DbPool& pool, std::string_view source,
                                                                 std::string_view external_id);

// Every document, newest updated_at text first.
Result<std::vector<VaultDocumentRow>> list_vault_documents(const db::DbPool& pool);

// A connector's document: source "connector:" and the connector id. A
// document seen again keeps its row (id and updated_at) and takes the new
// title, content and indexed_at; size, digest and node stay empty.
Status store_connector_document(const db::DbPool& pool, std::string_view connector_id, std::string_view external_id,
                                std::string_view title, std::string_view content);

// Deletes every document of the connector, on the caller's connection
// (inside the connector's folder-change transaction).
Status delete_connector_documents(db::Connection& connection, std::string_view connector_id);

// The rows read by column name; a missing column, a NULL in a column that
// must hold a value, or a value of another type fails with its column.
Result<VaultDocumentRow> vault_document_from_row(const db::Row& row);
Result<VaultDocumentVersion> vault_document_version_from_row(const db::Row& row);

}  // namespace kestro::vault
