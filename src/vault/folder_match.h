// Whether a document lies in a folder: the one rule every feature uses
// (the purge, removing a folder, the folder counts).
//
// A folder is matched through its key (the folder text with every "\"
// turned into "/", nothing else changed) and its prefix (the key without its
// trailing slashes, then one "/"). A path belongs to the folder when, with
// its own backslashes turned into slashes, it equals the key or begins with
// the prefix. The comparison is of bytes, case counting, as Linux paths are:
// /home/u/Docs never takes /home/u/docs, /data/my_docs never takes
// /data/myXdocs, and /data/docs never takes /data/docs2. The SQL forms bind
// both texts and compare them exactly; no LIKE pattern is built from a
// folder.
//
// folder_match and folder_contains are pure (any thread). The SQL functions
// run one statement each on a pooled connection (blocking) and fail with the
// database error's own text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"

namespace kestro::vault {

struct FolderMatch {
  std::string key;
  std::string prefix;
  friend bool operator==(const FolderMatch&, const FolderMatch&) = default;
};

FolderMatch folder_match(std::string_view folder);

// Whether `path` is the folder or lies under it.
bool folder_contains(const FolderMatch& folder, std::string_view path);

// Live documents of the folder.
Result<std::int64_t> count_live_folder_documents(const db::DbPool& pool, const FolderMatch& folder);

// Soft-deletes the folder's live documents; answers how many.
Result<std::int64_t> soft_delete_folder_documents(const db::DbPool& pool, const FolderMatch& folder);

// Deletes the registrations (`indexed_folders`) of the folder and of every
// folder under it; answers how many.
Result<std::int64_t> unregister_folders(const db::DbPool& pool, const FolderMatch& folder);

// Whether `source_path` (compared exactly) is a live document that the node
// `node_id` indexed.
Result<bool> is_live_document_of_node(const db::DbPool& pool, std::string_view source_path, std::string_view node_id);

// The registered folders' paths, as stored.
Result<std::vector<std::string>> registered_folder_paths(const db::DbPool& pool);

}  // namespace kestro::vault
