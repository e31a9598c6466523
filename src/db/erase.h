// Erase on start: a factory reset cannot delete the database while the
// program holds it open, so the reset only leaves the sentinel
// `.erase_pending` in the application data folder, and the next start
// deletes the database files, the program's media, log and cache folders and
// the window's website data and cache folders here, before the database is
// opened.
//
// Also the header test that tells an unencrypted SQLite file from an
// encrypted one.
//
// Runs on the start-up thread before the pool exists; nothing here holds a
// lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace kestro::db {

inline constexpr std::string_view kEraseSentinel = ".erase_pending";
inline constexpr std::string_view kDbFileName = "kestro.db";
inline constexpr std::string_view kDbWalName = "kestro.db-wal";
inline constexpr std::string_view kDbShmName = "kestro.db-shm";
inline constexpr std::string_view kDbSnapshotName = "kestro.db.bak";
inline constexpr std::string_view kEraseLogTarget = "kestro_desktop::db";

// How the erase deletes things; the real file system unless a test makes one
// deletion fail (tests run as root, so permissions cannot).
struct EraseFileOps {
  // Deletes a folder with everything below it.
  std::function<std::error_code(const std::filesystem::path&)> remove_tree;
  // Deletes a file (or a symbolic link, never its target).
  std::function<std::error_code(const std::filesystem::path&)> remove_file;
  // Replaces a file's content through a temporary file beside it and a
  // rename, so a crash leaves either the old file or the new one whole.
  std::function<std::error_code(const std::filesystem::path&, std::string_view content)> replace_file;
};
EraseFileOps real_erase_file_ops();

// Carries out a pending reset. Never fails: a deletion that fails is logged
// at error level and the next entry is tried. When every deletion succeeded
// the sentinel goes; otherwise it is rewritten to name only the entries
// still to delete, and a later start retries those alone (never what was
// made after the reset), until none is left. An entry deleted at a start is
// never deleted again: when the sentinel cannot be rewritten it is removed
// (what is left is logged and not retried), and when it cannot be removed
// it is rewritten to name nothing.
void apply_pending_erase(const std::filesystem::path& app_data_dir, const std::filesystem::path& local_data_dir,
                         const EraseFileOps& ops = real_erase_file_ops());

// Asks the next start to delete the database file and its "-wal" and "-shm"
// companions before the database opens (the snapshot stays): a new sentinel
// in the remaining-list form names the three; one in that form already gains
// those it lacks; a sentinel that asks for the whole reset stays as it is.
// Written through `ops.replace_file`; fails with the system's error.
std::error_code request_database_erase(const std::filesystem::path& app_data_dir,
                                       const EraseFileOps& ops = real_erase_file_ops());

// Whether the file begins with the 16-byte header of every unencrypted
// SQLite database ("SQLite format 3" and a zero byte). A missing, unreadable
// or shorter file is not plaintext.
bool is_plaintext_database(const std::filesystem::path& path);

}  // namespace kestro::db
