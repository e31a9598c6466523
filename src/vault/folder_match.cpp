/*
 * Decides whether paths lie in a folder, once in memory and once inside SQL, from the same two
 * texts. folder_match derives the key and the prefix; folder_contains compares a path with them
 * directly, and the folder statements bind them as ?1 and ?2. Slashes are unified on the other
 * side too: in memory by with_slashes, in the statements by replace() on the stored column. A
 * change to the rule therefore has to be made in both forms.
 */
#include "vault/folder_match.h"

#include <algorithm>

namespace kestro::vault {
namespace {

std::string with_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

FolderMatch folder_match(std::string_view folder) {
  FolderMatch match;
  match.key = with_slashes(folder);
  // The view points into match.key, so the key must stay unchanged until the prefix is built.
  // "/data/docs///" keeps its key and gets the prefix "/data/docs/". "/" is trimmed to nothing and
  // gets its slash back; an empty folder ends with the same prefix.
  std::string_view trimmed = match.key;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  match.prefix = std::string(trimmed) + "/";
  return match;
}

bool folder_contains(const FolderMatch& folder, std::string_view path) {
  const std::string normalized = with_slashes(path);
  // The equality is for the folder itself, which lacks the prefix's final slash. That slash also
  // keeps "/data/docs2/c" out of "/data/docs".
  return normalized == folder.key || normalized.starts_with(folder.prefix);
}

// In each statement below ?1 is the key and ?2 the prefix. instr(x, ?2) = 1
// holds exactly when x begins with the prefix's bytes (instr compares bytes,
// and the prefix is never empty).

constexpr std::string_view kCountLiveFolderDocumentsSql =
    "SELECT COUNT(*) AS n FROM documents WHERE is_deleted = FALSE "
    "AND (replace(source_path, '\\', '/') = ?1 OR instr(replace(source_path, '\\', '/'), ?2) = 1)";

Result<std::int64_t> count_live_folder_documents(const db::DbPool& pool, const FolderMatch& folder) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(kCountLiveFolderDocumentsSql, folder.key, folder.prefix));
  // COUNT(*) without GROUP BY gives one row even when nothing matches, so an empty folder normally
  // arrives as n = 0, not through this branch.
  if (!row) return std::int64_t{0};
  return row->integer("n");
}

// The condition is the same as the count's, so both pick the same rows. Skipping rows already
// deleted keeps their updated_at and leaves them out of the answered number.
constexpr std::string_view kSoftDeleteFolderDocumentsSql =
    "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE is_deleted = FALSE "
    "AND (replace(source_path, '\\', '/') = ?1 OR instr(replace(source_path, '\\', '/'), ?2) = 1)";

namespace {

// Runs a statement bound to the folder's key and prefix; answers the rows changed.
Result<std::int64_t> execute_for_folder(const db::DbPool& pool, std::string_view sql, const FolderMatch& folder) {
  KESTRO_TRY(auto connection, pool.acquire());
  return connection->execute(sql, folder.key, folder.prefix);
}

}  // namespace

Result<std::int64_t> soft_delete_folder_documents(const db::DbPool& pool, const FolderMatch& folder) {
  return execute_for_folder(pool, kSoftDeleteFolderDocumentsSql, folder);
}

constexpr std::string_view kUnregisterFoldersSql =
    "DELETE FROM indexed_folders "
    "WHERE replace(path, '\\', '/') = ?1 OR instr(replace(path, '\\', '/'), ?2) = 1";

Result<std::int64_t> unregister_folders(const db::DbPool& pool, const FolderMatch& folder) {
  return execute_for_folder(pool, kUnregisterFoldersSql, folder);
}

// Here the path is compared without unifying slashes: "C:\docs\x" and "C:/docs/x" are different
// documents. One row is enough to prove existence.
constexpr std::string_view kLiveDocumentOfNodeSql =
    "SELECT id FROM documents WHERE source_path = ?1 AND is_deleted = FALSE AND indexed_by_node_id = ?2 LIMIT 1";

Result<bool> is_live_document_of_node(const db::DbPool& pool, std::string_view source_path, std::string_view node_id) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(kLiveDocumentOfNodeSql, source_path, node_id));
  return row.has_value();
}

constexpr std::string_view kFolderPathsSql = "SELECT path FROM indexed_folders";

Result<std::vector<std::string>> registered_folder_paths(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kFolderPathsSql));
  std::vector<std::string> out;
  for (const db::Row& row : rows) {
    // A row that yields no bytes for its path is left out, and the rest are still answered.
    if (auto stored = row.bytes("path")) out.emplace_back(stored->begin(), stored->end());
  }
  return out;
}

}  // namespace kestro::vault
