// The vault's folder and soft-deletion commands: vault_purge_stale,
// vault_remove_folder, vault_clear_all, vault_reset_embeddings,
// pick_vault_folder, vault_list_folders and vault_folder_counts.
//
// The bodies below are blocking (pooled statements, stat()); the commands
// run them on the blocking pool. Each statement commits on its own; a
// failure is the database error's own text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::vault {

inline constexpr std::string_view kNoFolderDialog = "No folder dialog is available without a window";
inline constexpr std::string_view kEmptyFolder = "No folder was given";

// Soft-deletes the live documents of the folder and of everything under it,
// then unregisters the folder and the folders under it. Answers the number
// of documents soft-deleted. An empty folder text is refused (it would name
// every document).
Result<std::int64_t> vault_remove_folder(const db::DbPool& pool, std::string_view folder);

// Soft-deletes every live document and unregisters every folder; answers
// the number of documents soft-deleted.
Result<std::int64_t> vault_clear_all(const db::DbPool& pool);

// Queues one EMBED_DOCUMENT task for every live document that has a chunk
// without a vector and no such task waiting or running; answers how many.
Result<std::int64_t> vault_reset_embeddings(const db::DbPool& pool);

// The registered folders as stored; with none, the folders of the live
// documents (each document's parent, folders inside another one dropped).
Result<std::vector<std::string>> vault_list_folders(const db::DbPool& pool);

// The live-document count of every registered folder (0 when a count
// fails); never fails.
std::map<std::string, std::int64_t> vault_folder_counts(const db::DbPool& pool);

// Of the sorted, de-duplicated parent folders, those that no other folder
// of the list contains.
std::vector<std::string> drop_contained_folders(std::vector<std::string> folders);

Status register_vault_folder_commands(shell::CommandRegistry& registry);

}  // namespace kestro::vault
