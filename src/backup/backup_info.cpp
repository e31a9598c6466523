/*
 * Pulls a listing to its end and turns the archives into display records, with names and paths
 * forced into valid UTF-8 and file times converted to Unix seconds.
 */
#include "backup/backup_info.h"

#include <chrono>

#include "text/utf8_text.h"

namespace kestro::backup {

std::uint64_t unix_seconds(std::filesystem::file_time_type time) {
  const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  // Clamped before the cast, because -5 as an unsigned number would show as a date far in the
  // future.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::vector<BackupInfo> collect_backup_infos(FolderListing& listing) {
  std::vector<BackupInfo> infos;
  while (auto item = listing.next()) {
    // The failed entries must be ruled out first: an error holds no path to test.
    if (!item->has_value() || !has_backup_extension((*item)->path)) continue;
    const FolderEntry& entry = **item;
    infos.push_back(BackupInfo{text::to_valid_utf8(entry.path.filename().native()),
                               text::to_valid_utf8(entry.path.native()), entry.size_bytes,
                               unix_seconds(entry.modified)});
  }
  return infos;
}

}  // namespace kestro::backup
