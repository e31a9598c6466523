// Writing backup archives and copying them into other folders.
//
// An archive (".ktro") is a ZIP file holding "kestro.db", a consistent copy
// of the application database (still encrypted under the vault key), and,
// when backup recovery is set up, "vault-key.escrow" beside it. Both entries
// are Deflate level 6, regular files 0600 made on Unix, stamped with the
// MS-DOS form of the backup's UTC time; nothing else (no Zip64 field, no
// comment, no folder entry). docs/backups.md describes the format.
//
// Plain blocking functions without state: call them from the blocking pool.
// Failures are the system's or the zip library's own texts. A file that is
// written and then renamed into place is written in its destination folder
// under a name whose extension is not "ktro", and removed on failure, so a
// half-written archive never counts as a backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace kestro::backup {

inline constexpr std::string_view kBackupLogTarget = "kestro_desktop::backup";
inline constexpr std::string_view kDatabaseEntry = "kestro.db";
inline constexpr std::string_view kLargeFileRefused = "Large file option has not been set";
// The largest entry a ZIP without Zip64 fields can hold.
inline constexpr std::uint64_t kMaxEntryBytes = 0xFFFFFFFFull;
inline constexpr std::string_view kUncPathPrefix = "Cannot access UNC path ";
inline constexpr std::string_view kCopyFailedPrefix = "Failed to copy backup to ";
inline constexpr std::string_view kNotAbsolute = "not an absolute path";

// Where an archive being written stands, reported to ArchiveSource::on_phase.
enum class ArchivePhase {
  kSnapshotWritten,  // the database copy is complete; the pool is free again
  kCompressing,      // the entries are being compressed into the archive
  kFinished,         // the archive is complete under its temporary name
};

struct ArchiveSource {
  // Writes a consistent copy of the database into a new file at the given
  // path (normally DbPool::write_copy).
  std::function<Status(const std::filesystem::path&)> write_snapshot;
  // The backup's time, for the entries' modification time.
  SystemTime now{};
  // Told each phase as it begins (tests trace the phases).
  std::function<void(ArchivePhase)> on_phase{};
};

// Writes the archive at `archive_path` (replacing a file of that name) from
// a snapshot written beside it and, when it exists, the escrow file in
// `db_path`'s folder; without one a warning says the archive restores only
// on this machine. A snapshot of kMaxEntryBytes + 1 bytes or more is refused
// with kLargeFileRefused before the archive is begun. The snapshot is
// removed in every case.
Status create_backup_archive(const std::filesystem::path& db_path, const std::filesystem::path& archive_path,
                             const ArchiveSource& source);

// Copies a finished archive into `folder` as `file_name` (replacing a file
// of that name), creating the folder with its parents, and answers the
// copy's path (ill-formed UTF-8 replaced). A folder that is not an absolute
// path, such as a UNC text, is refused without creating anything: on Linux
// it would land below the working folder.
Result<std::string> copy_backup_to_folder(std::string_view folder, const std::filesystem::path& archive_path,
                                          std::string_view file_name);

// A file's whole contents, or the system's description of the failure.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The MS-DOS date and time of a UTC time (two-second steps, rounded down);
// 1980-01-01 00:00:00 for a time before 1980 or after 2107.
struct DosTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  friend bool operator==(const DosTime&, const DosTime&) = default;
};
DosTime dos_time_of(SystemTime time);

}  // namespace kestro::backup
