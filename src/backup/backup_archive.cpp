/*
 * Builds archives and copies them so that a half-made file does not appear under the final name.
 * create_backup_archive has a snapshot written beside the target, checks its size, lets
 * write_archive pack it with the escrow file into a ".partial" file, and renames that into place.
 * copy_backup_to_folder follows the same partial-then-rename order in the destination folder.
 * Cleanup objects remove the temporary files on early returns. libzip reads its sources only at
 * zip_close, so the snapshot file and the escrow bytes must last until then.
 */
#include "backup/backup_archive.h"

#include <zip.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "backup_escrow/recovery_escrow.h"
#include "base/log.h"
#include "base/utf8.h"

namespace kestro::backup {
namespace {

namespace fs = std::filesystem;

// Regular file, owner read and write, in the high half of the external
// attributes as Unix zip tools record them.
constexpr std::uint32_t kEntryAttributes = (0100600u) << 16;
constexpr std::uint32_t kDeflateLevel = 6;

constexpr std::string_view kNoEscrowWarning =
    "[backup] No {} sidecar — backup recovery is not set up; this archive can only be restored on THIS machine. "
    "Call ensure_backup_escrow first.";

// A file removed when this goes out of scope unless kept.
class Cleanup {
 public:
  explicit Cleanup(fs::path path) : path_(std::move(path)) {}
  // Two copies would both remove the same path, and keep() on one would not stop the other.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!kept_) fs::remove(path_, ec);
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Used when zip_open fails and there is no archive to ask for its error. The text is copied into a
// string before zip_error_fini releases the error that owns it.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The error lives in the archive, so call this before zip_discard frees it.
Error zip_failure(zip_t* archive) { return Error(zip_error_strerror(zip_get_error(archive))); }

// Adds one entry with the options every entry of an archive carries.
Status add_entry(zip_t* archive, std::string_view name, zip_source_t* data, DosTime stamp) {
  // Callers pass a freshly made source straight in; when making it failed, the reason is recorded
  // in the archive.
  if (data == nullptr) return fail(zip_failure(archive));
  const std::string entry_name(name);
  const zip_int64_t index = zip_file_add(archive, entry_name.c_str(), data, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes over the source only when the add succeeds, so after a failure it must be freed
    // here.
    zip_source_free(data);
    return fail(zip_failure(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // libzip takes the DOS time before the date, the reverse of the order in DosTime.
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kEntryAttributes) != 0 ||
      zip_file_set_dostime(archive, at, stamp.time, stamp.date, 0) != 0) {
    return fail(zip_failure(archive));
  }
  return ok();
}

// The escrow file's bytes, or nothing (with the warning) when there is none.
Result<std::optional<std::string>> escrow_bytes(const fs::path& db_path) {
  const fs::path folder = db_path.parent_path();
  std::error_code ec;
  const fs::path escrow = folder / backup_escrow::kEscrowFileName;
  // A bare file name has an empty parent path and counts as having no escrow, as does a file whose
  // existence cannot be determined.
  if (folder.empty() || !fs::exists(escrow, ec)) {
    log::warn(kBackupLogTarget, fmt::runtime(kNoEscrowWarning), backup_escrow::kEscrowFileName);
    return std::optional<std::string>();
  }
  // An escrow that exists but cannot be read fails the backup instead of being left out quietly.
  KESTRO_TRY(std::string bytes, read_whole_file(escrow));
  return std::optional<std::string>(std::move(bytes));
}

void report(const ArchiveSource& source, ArchivePhase phase) {
  if (source.on_phase) source.on_phase(phase);
}

// Writes the archive at `partial`; libzip itself writes to a temporary file
// beside it and renames that at the close.
Status write_archive(const fs::path& db_path, const fs::path& snapshot, const fs::path& partial,
                     const ArchiveSource& source) {
  const DosTime stamp = dos_time_of(source.now);
  int code = 0;
  // ZIP_TRUNCATE discards the contents of a partial file left by an earlier run.
  zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail(zip_code_text(code));
  // The escrow's bytes must outlive the archive, which reads them at the close.
  std::optional<std::string> escrow;
  // The lambda catches the early returns of the KESTRO_TRY macros, so each failure passes through
  // the single zip_discard below instead of leaking the archive.
  Status added = [&]() -> Status {
    KESTRO_TRY_STATUS(add_entry(archive, kDatabaseEntry, zip_source_file(archive, snapshot.c_str(), 0, -1), stamp));
    KESTRO_TRY(escrow, escrow_bytes(db_path));
    if (!escrow) return ok();
    return add_entry(archive, backup_escrow::kEscrowFileName,
                     zip_source_buffer(archive, escrow->data(), escrow->size(), 0), stamp);
  }();
  if (!added) {
    zip_discard(archive);
    return added;
  }
  // Reported before the close because that call does the reading and compressing.
  report(source, ArchivePhase::kCompressing);
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so its error text is taken first and then it is
    // discarded.
    Error error = zip_failure(archive);
    zip_discard(archive);
    return fail(std::move(error));
  }
  return ok();
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), so only a real read error lands here.
  if (in.bad()) return fail(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

DosTime dos_time_of(SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // tm_year 80 is 1980 and 207 is 2107, the span of the seven-bit year field.
  if (gmtime_r(&seconds, &utc) == nullptr || utc.tm_year < 80 || utc.tm_year > 207) {
    return DosTime{.date = (1 << 5) | 1, .time = 0};
  }
  // For 2025-03-14 09:30:05 the date is 45 * 512 + 3 * 32 + 14 = 23150 and the time 9 * 2048 + 30
  // * 32 + 2 = 19394.
  return DosTime{
      .date = static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday),
      .time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2)),
  };
}

Status create_backup_archive(const fs::path& db_path, const fs::path& archive_path, const ArchiveSource& source) {
  const fs::path snapshot = archive_path.string() + ".snapshot";
  const fs::path partial = archive_path.string() + ".partial";
  std::error_code ec;
  // A leftover of an interrupted run under our own name.
  fs::remove(snapshot, ec);
  // Set up before the snapshot is written, so a half-written one is removed too.
  Cleanup remove_snapshot(snapshot);
  KESTRO_TRY_STATUS(source.write_snapshot(snapshot));
  report(source, ArchivePhase::kSnapshotWritten);
  const std::uintmax_t size = fs::file_size(snapshot, ec);
  if (ec) return fail(ec.message());
  if (size > kMaxEntryBytes) return fail(std::string(kLargeFileRefused));

  Cleanup remove_partial(partial);
  KESTRO_TRY_STATUS(write_archive(db_path, snapshot, partial, source));
  report(source, ArchivePhase::kFinished);
  // Both names are in the same folder, so the rename replaces an older archive in one step.
  fs::rename(partial, archive_path, ec);
  if (ec) return fail(ec.message());
  remove_partial.keep();
  return ok();
}

Result<std::string> copy_backup_to_folder(std::string_view folder, const fs::path& archive_path,
                                          std::string_view file_name) {
  const fs::path destination_folder{std::string(folder)};
  if (!destination_folder.is_absolute()) {
    return fail(std::string(kUncPathPrefix) + std::string(folder) + ": " + std::string(kNotAbsolute));
  }
  std::error_code ec;
  fs::create_directories(destination_folder, ec);
  if (ec) return fail(std::string(kUncPathPrefix) + std::string(folder) + ": " + ec.message());

  const fs::path destination = destination_folder / std::string(file_name);
  // Written in the destination folder itself, because a rename cannot cross from one file system
  // to another.
  const fs::path partial = destination.string() + ".partial";
  Cleanup remove_partial(partial);
  fs::copy_file(archive_path, partial, fs::copy_options::overwrite_existing, ec);
  // Skipped when the copy failed, so ec still holds the first error and one check below covers
  // both steps.
  if (!ec) fs::rename(partial, destination, ec);
  if (ec) return fail(std::string(kCopyFailedPrefix) + destination.string() + ": " + ec.message());
  remove_partial.keep();
  return utf8::to_valid(destination.string());
}

}  // namespace kestro::backup
