/*
 * Walks entries one at a time and picks the archives among them. Two listings, one over a real
 * directory and one over a vector, sit behind the same interface, so the selection code cannot
 * tell them apart. The path lookup and the newest-archive search both pull through next_archive,
 * which uses up the listing: a second search needs a new one.
 */
#include "backup/backup_listing.h"

#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>

namespace kestro::backup {
namespace fs = std::filesystem;

namespace {

// Keeps two kinds of failure apart: an entry that cannot be read is returned as an error and the
// walk goes on, while a failed step forward ends the walk after the current entry.
class DirectoryListing final : public FolderListing {
 public:
  explicit DirectoryListing(fs::directory_iterator it) : it_(std::move(it)) {}

  std::optional<Result<FolderEntry>> next() override {
    if (done_ || it_ == fs::directory_iterator()) return std::nullopt;
    // Copied before the step, since advancing the iterator invalidates the entry it refers to.
    const fs::directory_entry entry = *it_;
    std::error_code ec;
    it_.increment(ec);
    if (ec) {
      // The walk cannot go on past a failed step; what was listed so far stands.
      done_ = true;
    }
    std::error_code read_ec;
    // The three reads share one error code, and each later one runs only if the earlier succeeded.
    // A link whose target is gone fails here already.
    const auto modified = entry.last_write_time(read_ec);
    std::uint64_t size = 0;
    if (!read_ec && entry.is_regular_file(read_ec)) size = entry.file_size(read_ec);
    if (read_ec) {
      return Result<FolderEntry>(fail(fmt::format("cannot read {}: {}", entry.path().string(), read_ec.message())));
    }
    return Result<FolderEntry>(FolderEntry{entry.path(), modified, size});
  }

 private:
  fs::directory_iterator it_;
  bool done_ = false;
};

class MemoryListing final : public FolderListing {
 public:
  explicit MemoryListing(std::vector<Result<FolderEntry>> entries) : entries_(std::move(entries)) {}

  std::optional<Result<FolderEntry>> next() override {
    if (pos_ >= entries_.size()) return std::nullopt;
    // Moved out, which is fine because the position only grows and no entry is visited twice.
    return std::move(entries_[pos_++]);
  }

 private:
  std::vector<Result<FolderEntry>> entries_;
  std::size_t pos_ = 0;
};

// The next readable backup archive of the listing; unreadable entries and
// their errors are dropped.
std::optional<FolderEntry> next_archive(FolderListing& listing) {
  while (auto item = listing.next()) {
    if (item->has_value() && has_backup_extension((*item)->path)) return std::move(**item);
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<FolderListing>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
  return std::unique_ptr<FolderListing>(std::make_unique<DirectoryListing>(std::move(it)));
}

std::unique_ptr<FolderListing> listing_of(std::vector<Result<FolderEntry>> entries) {
  return std::make_unique<MemoryListing>(std::move(entries));
}

bool has_backup_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden name: ".ktro" is refused, but in "..ktro" the last dot is
  // at 1 and the name passes.
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == kBackupExtension;
}

std::optional<fs::path> collect_backup_files(FolderListing& listing) {
  auto archive = next_archive(listing);
  if (!archive) return std::nullopt;
  return std::move(archive->path);
}

std::optional<FolderEntry> pick_newest_backup(FolderListing& listing) {
  std::optional<FolderEntry> best;
  while (auto archive = next_archive(listing)) {
    // With >= a later entry of equal time replaces the earlier one. The moved-from `archive` is
    // assigned anew by the loop condition before it is read again.
    if (!best || archive->modified >= best->modified) best = std::move(archive);
  }
  return best;
}

}  // namespace kestro::backup
