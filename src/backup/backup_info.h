// The backup archives of a folder listing as the records the user interface
// lists. Pure over the listing it is given; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_listing.h"
#include "base/json/record.h"

namespace kestro::backup {

struct BackupInfo {
  std::string filename;
  std::string path;
  std::uint64_t size_bytes = 0;
  // Despite the name, the last-write time: what the listing reports.
  std::uint64_t created_at_secs = 0;
  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

constexpr auto json_fields(json::Tag<BackupInfo>) {
  return json::record<BackupInfo>(
      "BackupInfo", json::field("filename", &BackupInfo::filename), json::field("path", &BackupInfo::path),
      json::field("size_bytes", &BackupInfo::size_bytes), json::field("created_at_secs", &BackupInfo::created_at_secs));
}

// Whole seconds since 1970-01-01 UTC, rounded down; 0 for earlier times.
std::uint64_t unix_seconds(std::filesystem::file_time_type time);

// One BackupInfo per readable archive of the listing, in listing order, from
// the listing's own data (no further file access). Names and paths that are
// not UTF-8 have each ill-formed part replaced by U+FFFD.
std::vector<BackupInfo> collect_backup_infos(FolderListing& listing);

}  // namespace kestro::backup
