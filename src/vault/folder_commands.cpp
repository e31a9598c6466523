/*
 * Reads and clears the vault's folder registrations, soft-deletes documents and queues embedding
 * work, and exposes all of it as named shell commands. A handler takes the shared pool from
 * managed state, calls one vault function and turns its count, list or map into JSON, passing on
 * an error where the function can return one. Removing, counting and nesting checks all go through
 * folder_match, so they agree on what lies inside a folder. The folder picker stands apart: it
 * needs a dialog service instead of the pool and answers through a completion callback.
 */
#include "vault/folder_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "platform/dialogs.h"
#include "vault/folder_match.h"
#include "vault/purge.h"
#include "vault/search_terms.h"

namespace kestro::vault {

Result<std::int64_t> vault_remove_folder(const db::DbPool& pool, std::string_view folder) {
  if (folder.empty()) return fail(std::string(kEmptyFolder));
  const FolderMatch match = folder_match(folder);
  // Documents go first: if this step fails, the registration is still there and the folder can be
  // removed again.
  KESTRO_TRY(std::int64_t removed, soft_delete_folder_documents(pool, match));
  KESTRO_TRY_STATUS(unregister_folders(pool, match));
  return removed;
}

// The WHERE clause keeps the updated_at of rows deleted earlier and makes the affected-row count
// mean newly deleted documents, so a second run answers 0.
constexpr std::string_view kSoftDeleteAllSql =
    "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE is_deleted = FALSE";
constexpr std::string_view kUnregisterAllSql = "DELETE FROM indexed_folders";

Result<std::int64_t> vault_clear_all(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(std::int64_t cleared, connection->execute(kSoftDeleteAllSql));
  // Runs even when no document was live, so leftover registrations go too.
  KESTRO_TRY_STATUS(connection->execute(kUnregisterAllSql));
  log::info(kVaultLogTarget, "[vault_clear_all] cleared {} active documents", cleared);
  return cleared;
}

// EXISTS rather than a join gives one task per document, however many of its chunks lack a vector.
// The payload is the document id as text, so the last check casts the id the same way. A PENDING
// or RUNNING task blocks a new one, which makes an immediate second run queue nothing.
constexpr std::string_view kQueueMissingEmbeddingsSql =
    "INSERT INTO task_queue (id, task_type, payload, status) "
    "SELECT lower(hex(randomblob(16))), 'EMBED_DOCUMENT', CAST(d.id AS TEXT), 'PENDING' "
    "FROM documents d "
    "WHERE d.is_deleted = FALSE "
    "AND EXISTS (SELECT 1 FROM document_chunks c WHERE c.doc_id = d.id "
    "AND NOT EXISTS (SELECT 1 FROM vec_embeddings v WHERE v.document_chunk_id = c.id)) "
    "AND NOT EXISTS (SELECT 1 FROM task_queue t WHERE t.task_type = 'EMBED_DOCUMENT' "
    "AND t.payload = CAST(d.id AS TEXT) AND t.status IN ('PENDING', 'RUNNING'))";

Result<std::int64_t> vault_reset_embeddings(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  return connection->execute(kQueueMissingEmbeddingsSql);
}

namespace {

constexpr std::string_view kRegisteredFoldersSql = "SELECT path FROM indexed_folders ORDER BY path ASC";

// The registered folders; a failed read gives none.
std::vector<std::string> registered_folders(const db::DbPool& pool) {
  std::vector<std::string> out;
  auto connection = pool.acquire();
  if (!connection) return out;
  auto rows = (*connection)->query(kRegisteredFoldersSql);
  if (!rows) return out;
  for (const db::Row& row : *rows) {
    if (auto path = row.text("path")) out.push_back(std::move(*path));
  }
  return out;
}

constexpr std::string_view kLiveSourcePathsSql =
    "SELECT DISTINCT source_path FROM documents WHERE is_deleted = FALSE ORDER BY source_path ASC";

}  // namespace

std::vector<std::string> drop_contained_folders(std::vector<std::string> folders) {
  const std::vector<std::string> forms = normalize_folder_paths(folders);
  std::vector<std::string> kept;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    bool contained = false;
    for (std::size_t g = 0; g < folders.size() && !contained; ++g) {
      // Compares normalized forms, so "C:\a" and "C:/a" count as equal and both stay. The prefix
      // covers whole components: "/home/u/a" drops "/home/u/a/b" but keeps "/home/u/ab".
      contained = forms[g] != forms[f] && forms[f].starts_with(folder_match(forms[g]).prefix);
    }
    // Moving the text out is harmless to later rounds, which compare only forms.
    if (!contained) kept.push_back(std::move(folders[f]));
  }
  return kept;
}

Result<std::vector<std::string>> vault_list_folders(const db::DbPool& pool) {
  // A failed read looks like an empty list here, so it also leads to the folders derived from
  // documents.
  std::vector<std::string> registered = registered_folders(pool);
  if (!registered.empty()) return registered;

  // A vault filled before folders were registered: its folders come from
  // the documents themselves.
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kLiveSourcePathsSql));
  connection.release();
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (const db::Row& row : rows) {
    if (auto path = row.text("source_path")) paths.push_back(std::move(*path));
  }
  std::vector<std::string> parents = collect_parent_folders(paths);
  std::erase(parents, std::string());
  // unique() removes only neighbours, hence the sort. Duplicates must go here because
  // drop_contained_folders keeps equal folders.
  std::stable_sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  return drop_contained_folders(std::move(parents));
}

std::map<std::string, std::int64_t> vault_folder_counts(const db::DbPool& pool) {
  std::map<std::string, std::int64_t> counts;
  for (std::string& folder : registered_folders(pool)) {
    // Each folder is counted on its own, so a document in a registered subfolder counts for the
    // parent as well.
    const std::int64_t n = count_live_folder_documents(pool, folder_match(folder)).value_or(0);
    counts.emplace(std::move(folder), n);
  }
  return counts;
}

namespace {

using shell::CommandCall;
using shell::HandlerOptions;
using shell::Reply;

HandlerOptions pool_options() { return HandlerOptions().state<db::DbPool>("pool").run_blocking(); }

void pick_vault_folder(CommandCall call, shell::Completion done) {
  // Looked up at each call, so a dialog service added after registration is found.
  auto dialogs = call.app().state().get<platform::Dialogs>();
  if (!dialogs) {
    done(fail(std::string(kNoFolderDialog)));
    return;
  }
  // The service's defaults: no title, no starting folder, no filters.
  platform::pick_folder(*dialogs, std::string(), [done](std::optional<std::string> folder) {
    // Choosing nothing is a null answer, not an error.
    done(folder ? json::Value(std::move(*folder)) : json::Value(nullptr));
  });
}

// A command on the pool whose body answers a count.
Status add_count_command(shell::CommandRegistry& registry, std::string_view name,
                         Result<std::int64_t> (*body)(const db::DbPool&)) {
  return registry.add(
      name,
      [body](const CommandCall& call) -> Reply {
        KESTRO_TRY(std::int64_t n, body(call.state<db::DbPool>()));
        return json::Value(n);
      },
      pool_options());
}

}  // namespace

Status register_vault_folder_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "vault_purge_stale",
      [](const CommandCall& call) -> Reply { return json::Value(purge_stale_documents(call.state<db::DbPool>())); },
      pool_options()));
  KESTRO_TRY_STATUS(registry.add(
      "vault_remove_folder",
      [](const CommandCall& call) -> Reply {
        KESTRO_TRY(std::int64_t n, vault_remove_folder(call.state<db::DbPool>(), call.text("folder")));
        return json::Value(n);
      },
      pool_options()));
  KESTRO_TRY_STATUS(add_count_command(registry, "vault_clear_all", vault_clear_all));
  KESTRO_TRY_STATUS(add_count_command(registry, "vault_reset_embeddings", vault_reset_embeddings));
  KESTRO_TRY_STATUS(registry.add(
      "vault_list_folders",
      [](const CommandCall& call) -> Reply {
        KESTRO_TRY(auto folders, vault_list_folders(call.state<db::DbPool>()));
        return json::to_value(folders);
      },
      pool_options()));
  KESTRO_TRY_STATUS(registry.add(
      "vault_folder_counts",
      [](const CommandCall& call) -> Reply {
        json::Object counts;
        for (auto& [folder, n] : vault_folder_counts(call.state<db::DbPool>())) counts.emplace(folder, json::Value(n));
        return json::Value(std::move(counts));
      },
      pool_options()));
  // No pool options here: the picker touches no database.
  return registry.add_async("pick_vault_folder", pick_vault_folder);
}

}  // namespace kestro::vault
