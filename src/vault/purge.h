// Soft deletion of documents whose files have gone, and of the folder
// registrations left with nothing. Documents leave the vault only by their
// `is_deleted` flag; their rows stay, so a file indexed again with the same
// content revives its old row.
//
// Blocking: statements on pooled connections and one stat() per document.
// Call from the blocking pool, never from a runtime task thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"

namespace kestro::vault {

inline constexpr std::string_view kVaultLogTarget = "kestro_desktop::vault";

// Whether anything (a file, a directory) is at the stored path, links
// followed. Any failure of the lookup (nothing there, a volume that is not
// mounted, access refused) counts as gone. The path is used exactly as
// stored; one holding a NUL byte names nothing.
bool path_present(const std::string& path);

struct LiveDocument {
  std::int64_t id = 0;
  std::string source_path;
};

// Every live document, in the order the database gives them.
Result<std::vector<LiveDocument>> read_live_documents(const db::DbPool& pool);

// The one statement that soft-deletes a document by id.
Result<std::int64_t> soft_delete_document(const db::DbPool& pool, std::int64_t id);

// Soft-deletes every live document whose file is gone, logging each one it
// updated, then drops the registrations of folders that hold no live
// document and are gone from disk. Never fails: a failed read gives nothing
// to do, a failed update or delete is passed over. Answers the number of
// documents it soft-deleted.
std::uint64_t purge_stale_documents(const db::DbPool& pool);

// The chunks a soft-deleted document leaves behind, cleared a batch at a
// time while the user is away: in one transaction on one pooled
// connection, up to `batch` chunks of removed documents (each with its
// vector, its index codes and, through the chunk table's trigger, its
// full-text entry), then up to `batch` vectors whose chunk no longer exists.
// Gives the number of both; any failure rolls the whole batch back and gives
// the database's error.
Result<std::uint64_t> clear_removed_documents(const db::DbPool& pool, std::int64_t batch);

}  // namespace kestro::vault
