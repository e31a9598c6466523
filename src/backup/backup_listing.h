// Walking the backups folder: which entries are backup archives, the next
// archive of a listing, and the newest archive of a folder.
//
// A listing is consumed as it is walked; the functions hold no state of their
// own and may be called from any thread on a listing that thread owns. Entries
// the listing reports as unreadable are skipped, never fatal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::backup {

// The extension of every backup archive (without the dot).
inline constexpr std::string_view kBackupExtension = "ktro";

struct FolderEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type modified{};
  std::uint64_t size_bytes = 0;  // 0 for anything but a regular file
};

// One pass over a folder in the order the file system lists it.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  // The next entry, an error for an entry that could not be read, or nullopt
  // once the listing is exhausted.
  virtual std::optional<Result<FolderEntry>> next() = 0;
};

// The entries of `folder` as the file system lists them; fails when the
// folder cannot be opened.
Result<std::unique_ptr<FolderListing>> list_folder(const std::filesystem::path& folder);

// A listing over entries already in memory (for callers that filtered a
// listing themselves, and for tests).
std::unique_ptr<FolderListing> listing_of(std::vector<Result<FolderEntry>> entries);

// Whether the part of the file name after its last dot is exactly "ktro"
// (case-sensitive; a name that only begins with a dot has no extension).
bool has_backup_extension(const std::filesystem::path& path);

// The path of the next backup archive of the listing, or nullopt once it is
// exhausted; each call goes on where the previous one stopped.
std::optional<std::filesystem::path> collect_backup_files(FolderListing& listing);

// The archive with the latest modification time; among equal times the one
// listed last. nullopt when the listing holds no archive.
std::optional<FolderEntry> pick_newest_backup(FolderListing& listing);

}  // namespace kestro::backup
