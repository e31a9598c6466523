/*
 * Keeps the vault in step with the disk in two separate stages. purge_stale_documents flags
 * documents whose path is gone and then drops folder registrations, passing over errors so that
 * one bad entry doesn't stop the rest. clear_removed_documents works later from the is_deleted
 * flag alone and erases chunks and vectors in bounded, all-or-nothing batches.
 */
#include "vault/purge.h"

#include <sys/stat.h>

#include "base/log.h"
#include "base/runtime.h"
#include "core/vault-engine/index/chunk_vector_store.h"
#include "db/sqlite.h"
#include "vault/folder_match.h"

namespace kestro::vault {

bool path_present(const std::string& path) {
  expect_may_block("vault::path_present");
  // c_str() ends at the first NUL, so without this test a path "a", NUL, "b" would be looked up as
  // "a".
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

constexpr std::string_view kPurgeLiveDocumentsSql = "SELECT id, source_path FROM documents WHERE is_deleted = FALSE";

Result<std::vector<LiveDocument>> read_live_documents(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kPurgeLiveDocumentsSql));
  return db::map_rows_strict(rows, [](const db::Row& row) -> Result<LiveDocument> {
    LiveDocument doc;
    KESTRO_TRY(doc.id, row.integer("id"));
    // The stored bytes as they are: a path need not be valid UTF-8.
    KESTRO_TRY(auto path, row.bytes("source_path"));
    doc.source_path.assign(path.begin(), path.end());
    return doc;
  });
}

// The condition tests the id alone, so repeating the call on a removed document succeeds and
// renews updated_at.
constexpr std::string_view kSoftDeleteDocumentSql =
    "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?1";

Result<std::int64_t> soft_delete_document(const db::DbPool& pool, std::int64_t id) {
  KESTRO_TRY(auto connection, pool.acquire());
  return connection->execute(kSoftDeleteDocumentSql, id);
}

namespace {

// A path sorts before longer paths that begin with it, so a parent folder is visited before the
// folders under it.
constexpr std::string_view kRegisteredFoldersSql = "SELECT path FROM indexed_folders ORDER BY path ASC";

// A folder registration that no longer holds a live document and whose
// folder is gone is dropped, with those of the folders under it.
void drop_empty_vanished_folders(const db::DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return;
  auto rows = (*connection)->query(kRegisteredFoldersSql);
  // The helpers below take the pool, so this connection goes back first instead of being held
  // through the loop. The rows are already in memory.
  connection->release();
  if (!rows) return;
  for (const db::Row& row : *rows) {
    auto stored = row.bytes("path");
    if (!stored) continue;
    const std::string path(stored->begin(), stored->end());
    const FolderMatch match = folder_match(path);
    // Either reason keeps a registration: a live document still recorded under it, or the folder
    // still being on disk even if empty.
    if (count_live_folder_documents(pool, match).value_or(0) > 0) continue;
    if (path_present(path)) continue;
    (void)unregister_folders(pool, match);
  }
}

}  // namespace

std::uint64_t purge_stale_documents(const db::DbPool& pool) {
  std::uint64_t removed = 0;
  for (const LiveDocument& doc : read_live_documents(pool).value_or(std::vector<LiveDocument>{})) {
    if (path_present(doc.source_path)) continue;
    // A document whose update failed stays live and uncounted, so a later purge meets it again.
    if (!soft_delete_document(pool, doc.id)) continue;
    ++removed;
    // The id and the path's length only: the path is the user's (an agent's
    // web search is recorded under its query).
    log::info(kVaultLogTarget, "[vault_purge_stale] removed missing file: doc {} (path of {} bytes)", doc.id,
              doc.source_path.size());
  }
  // Must follow the soft deletions: a vanished folder's documents would otherwise still count as
  // live and keep its registration.
  drop_empty_vanished_folders(pool);
  return removed;
}

constexpr std::string_view kRemovedChunksSql =
    "SELECT c.id FROM document_chunks c JOIN documents d ON d.id = c.doc_id WHERE d.is_deleted = TRUE LIMIT ?1";
constexpr std::string_view kDeleteChunkSql = "DELETE FROM document_chunks WHERE id = ?1";

Result<std::uint64_t> clear_removed_documents(const db::DbPool& pool, std::int64_t batch) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // Takes SQLite's write lock at the start, so no other writer can come between reading the ids
  // and deleting them.
  KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(*connection, db::Transaction::Mode::kImmediate));
  KESTRO_TRY(std::vector<db::Row> rows, connection->query(kRemovedChunksSql, batch));
  for (const auto& row : rows) {
    KESTRO_TRY(std::int64_t chunk_id, row.integer("id"));
    // The vector and its chunk go in the same transaction, so a failure between the two deletes
    // can't separate them.
    KESTRO_TRY_STATUS(vault_index::delete_chunk_vector(*connection, chunk_id));
    KESTRO_TRY_STATUS(connection->execute(kDeleteChunkSql, chunk_id));
  }
  // Looked up after the loop, with a limit of its own: a batch of 100 may clear 100 chunks and 100
  // orphans, giving 200.
  KESTRO_TRY(std::vector<std::int64_t> orphans, vault_index::orphan_vector_ids(*connection, batch));
  for (std::int64_t chunk_id : orphans) KESTRO_TRY_STATUS(vault_index::delete_chunk_vector(*connection, chunk_id));
  KESTRO_TRY_STATUS(transaction.commit());
  return static_cast<std::uint64_t>(rows.size() + orphans.size());
}

}  // namespace kestro::vault
