/*
 * Reads and writes rows of vault_documents through parameterised SQL, with connections borrowed
 * from the pool. Two upserts share one statement and differ only in whether they supply
 * updated_at, while connector documents go through a separate statement that builds their source
 * key. On the way back, rows pass through two strict readers that look columns up by name, so a
 * failure in any column ends the whole read. The delete is the exception to pool use: it takes a
 * connection the caller already holds.
 */
#include "vault/vault_documents.h"

#include <limits>

#include <fmt/format.h>

#include "peer_sync/node_id.h"

namespace kestro::vault {
namespace {

// A column that must hold text: NULL is refused like any other type.
Result<std::string> required_text(const db::Row& row, std::string_view column) {
  KESTRO_TRY(auto value, row.optional_text(column));
  if (!value) return fail(fmt::format("column \"{}\": expected TEXT, found NULL", column));
  // Dereferencing the optional gives an lvalue, so the explicit move is what avoids copying the
  // text; document contents pass through here.
  return std::move(*value);
}

}  // namespace

Result<std::string> get_or_create_node_id(const db::DbPool& pool) {
  KESTRO_TRY(auto stored, peer_sync::read_or_store_node_id(pool));
  return std::move(stored.id);
}

// The update branch leaves indexed_at out, so a conflict keeps the time of the first insert. A
// NULL ?8 falls back to the database clock through COALESCE, and excluded.updated_at then carries
// that computed value into the update as well.
constexpr std::string_view kUpsertDocumentSql =
    "INSERT INTO vault_documents (source, external_id, title, content, size_bytes, hash_blake3, "
    "indexed_by_node_id, indexed_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'), COALESCE(?8, datetime('now'))) "
    "ON CONFLICT(source, external_id) DO UPDATE SET title = excluded.title, content = excluded.content, "
    "size_bytes = excluded.size_bytes, hash_blake3 = excluded.hash_blake3, "
    "indexed_by_node_id = excluded.indexed_by_node_id, updated_at = excluded.updated_at";

namespace {

Status upsert_with_time(const db::DbPool& pool, const peer_sync::RemoteDocument& document,
                        const std::optional<std::string_view>& updated_at) {
  std::optional<std::int64_t> size;
  if (document.size_bytes) {
    // The column is a signed 64-bit integer, so 9223372036854775807 is the largest size accepted
    // and 9223372036854775808 would turn negative in the cast below. The check comes before
    // acquire, so a refused document takes no connection and writes nothing.
    if (*document.size_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("size_bytes {} is too large to store", *document.size_bytes));
    }
    size = static_cast<std::int64_t>(*document.size_bytes);
  }
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection.get().execute(kUpsertDocumentSql, document.source, document.external_id, document.title,
                                             document.content, size, document.hash_blake3, document.node_id,
                                             updated_at));
  return ok();
}

}  // namespace

Status upsert_vault_document(const db::DbPool& pool, const peer_sync::RemoteDocument& document) {
  // nullopt is bound as NULL, which makes the statement pick datetime('now').
  return upsert_with_time(pool, document, std::nullopt);
}

Status upsert_vault_document_at(const db::DbPool& pool, const peer_sync::RemoteDocument& document,
                                std::string_view updated_at) {
  return upsert_with_time(pool, document, updated_at);
}

// The prefix is added in SQL, so callers pass the bare id: "gdrive" is stored under
// "connector:gdrive". A caller that passed the prefix too would create a second, separate key.
constexpr std::string_view kStoreConnectorDocumentSql =
    "INSERT INTO vault_documents (source, external_id, title, content, indexed_at)\n"
    "         VALUES ('connector:'||?1, ?2, ?3, ?4, datetime('now'))\n"
    "         ON CONFLICT(source, external_id)\n"
    "         DO UPDATE SET title      = excluded.title,\n"
    "                       content    = excluded.content,\n"
    "                       indexed_at = excluded.indexed_at";

Status store_connector_document(const db::DbPool& pool, std::string_view connector_id, std::string_view external_id,
                                std::string_view title, std::string_view content) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection.get().execute(kStoreConnectorDocumentSql, connector_id, external_id, title, content));
  return ok();
}

// The content comes along only when no digest is stored, for the caller to
// hash.
constexpr std::string_view kFindVersionSql =
    "SELECT size_bytes, hash_blake3, updated_at, CASE WHEN hash_blake3 IS NULL THEN content END AS content "
    "FROM vault_documents WHERE source = ?1 AND external_id = ?2";

Result<std::optional<StoredVersion>> find_vault_document_version(const db::DbPool& pool, std::string_view source,
                                                                 std::string_view external_id) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection.get().query_one(kFindVersionSql, source, external_id));
  // No row is a success holding an empty optional, which callers must tell apart from a failed
  // query.
  if (!row) return std::optional<StoredVersion>();
  StoredVersion found;
  KESTRO_TRY(found.version, vault_document_version_from_row(*row));
  KESTRO_TRY(found.unhashed_content, row->optional_text("content"));
  return std::optional<StoredVersion>(std::move(found));
}

// The order compares updated_at as text, which matches time order only while the values share a
// year-first, zero-padded form.
constexpr std::string_view kListDocumentsSql =
    "SELECT source, external_id, title, content, size_bytes, hash_blake3, updated_at FROM vault_documents "
    "ORDER BY updated_at DESC";

Result<std::vector<VaultDocumentRow>> list_vault_documents(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto rows, connection.get().query(kListDocumentsSql));
  std::vector<VaultDocumentRow> documents;
  documents.reserve(rows.size());
  for (const db::Row& row : rows) {
    // One unreadable row fails the entire list instead of being skipped.
    KESTRO_TRY(auto document, vault_document_from_row(row));
    documents.push_back(std::move(document));
  }
  return documents;
}

constexpr std::string_view kDeleteConnectorDocumentsSql = "DELETE FROM vault_documents WHERE source = 'connector:'||?1";

// Running on the caller's connection keeps the delete in the caller's transaction, so it commits
// or rolls back with the rest. A connector with no documents is still a success.
Status delete_connector_documents(db::Connection& connection, std::string_view connector_id) {
  KESTRO_TRY_STATUS(connection.execute(kDeleteConnectorDocumentsSql, connector_id));
  return ok();
}

Result<VaultDocumentRow> vault_document_from_row(const db::Row& row) {
  VaultDocumentRow out;
  KESTRO_TRY(out.source, required_text(row, "source"));
  KESTRO_TRY(out.external_id, required_text(row, "external_id"));
  KESTRO_TRY(out.title, required_text(row, "title"));
  KESTRO_TRY(out.content, required_text(row, "content"));
  KESTRO_TRY(out.size_bytes, row.optional_integer("size_bytes"));
  KESTRO_TRY(out.hash_blake3, row.optional_text("hash_blake3"));
  KESTRO_TRY(out.updated_at, required_text(row, "updated_at"));
  return out;
}

Result<VaultDocumentVersion> vault_document_version_from_row(const db::Row& row) {
  VaultDocumentVersion out;
  KESTRO_TRY(out.size_bytes, row.optional_integer("size_bytes"));
  KESTRO_TRY(out.hash_blake3, row.optional_text("hash_blake3"));
  KESTRO_TRY(out.updated_at, required_text(row, "updated_at"));
  return out;
}

}  // namespace kestro::vault
