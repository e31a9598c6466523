// Opening the application database at start-up: `init_db` resolves the
// program's folders, lets a pending factory reset run, makes sure the vault
// key exists and reads it, decides whether the file is opened encrypted,
// registers sqlite-vec for every connection of the process, arranges the
// cr-sqlite load on every new connection, opens the pool, snapshots the file,
// brings the schema up to date (putting the snapshot back when that fails)
// and creates the two vector tables.
//
// It runs once per start, before anything else touches the database, and
// prints its progress lines through base/progress.h. The vault key is never
// printed or logged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "db/erase.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "shell/app_handle.h"

namespace kestro::db {

inline constexpr std::string_view kDbLogTarget = "kestro_desktop::db";
// The prefix of a failed migration run's error.
inline constexpr std::string_view kInvalidDataPrefix = "encountered unexpected or invalid data: ";

// The library names beside the executable.
inline constexpr std::string_view kSqliteVecLibrary = "vec0.so";
inline constexpr std::string_view kCrsqliteLibrary = "crsqlite.so";

// Each vault connection's page cache, in KiB. At a million chunks a search
// walks the upper pages of the chunk-vector and chunk tables (about 6 MiB)
// and the full-text lists of its terms. Measured from 2 to 128 MiB there,
// both halves of the hybrid search got about a tenth faster up to 16 MiB
// and hardly any faster above it; the five connections hold at most 80 MiB.
inline constexpr std::size_t kVaultPageCacheKib = 16 * 1024;

struct InitDbOptions {
  // The schema to bring the file to; tests add a failing migration here.
  std::span<const Migration> migrations = schema_migrations();
  // The pool's acquire time-out and its scheduler (the real one when null).
  Duration acquire_timeout = std::chrono::seconds(30);
  Scheduler* scheduler = nullptr;
  // The page cache of each connection, in KiB.
  std::size_t page_cache_kib = kVaultPageCacheKib;
  // How a pending erase deletes; tests make one deletion fail.
  EraseFileOps erase_ops = real_erase_file_ops();
};

// The vault key under the start's rule, which every path that may create
// the key follows: the stored key; a new one only when the entry is truly
// missing and neither the database nor its snapshot holds encrypted data;
// otherwise the start's error, with nothing written. Nothing (no key needed)
// for a plaintext database when the store cannot give one. The database and
// its snapshot are those of the application data folder `app_data_dir`.
Result<std::optional<std::string>> vault_key_for(platform::CredentialStore& store,
                                                 const std::filesystem::path& app_data_dir);

// Opens the database and returns the process's pool. Fails with:
//  - the first connection's failure ("file is not a database" for a key that
//    is not the file's);
//  - a failed migration run, "encountered unexpected or invalid data: " and
//    the run's error, after the snapshot has been put back; when this
//    start's snapshot could not be written (a full disk), or the snapshot
//    does not pass its check, nothing is put back and the error ends with
//    "so kestro.db and kestro.db.bak are kept as they are";
//  - an application data folder or local data folder that cannot be
//    resolved or created ("failed to get app data dir: ...", ...): the
//    program cannot go on and the caller stops it;
//  - no vault key while no database exists yet: the credential store cannot
//    keep a key, and a database made now would hold everything in the clear,
//    so none is made. An existing database still opens as it is.
Result<DbPool> init_db(const shell::AppHandle& app, platform::CredentialStore& store,
                       const InitDbOptions& options = {});

// resources/crsqlite.so in the resource folder, when it exists and its path
// is valid UTF-8 without NUL characters.
std::optional<std::string> crsqlite_library_path(const shell::AppHandle& app);

// Part of the after-connect hook: loads cr-sqlite into the new connection
// with extension loading switched on only for that one call. A failed load
// is reported as a progress problem and the connection is used without it.
Status load_crsqlite_on_connect(const std::string& library_path, Connection& connection);
// Runs crsql_finalize() on every connection the pool has open, before
// connections that loaded cr-sqlite go away: as many acquisitions as there
// are open connections (stopping at the first that fails), each connection
// held until the last so that every acquisition yields another; outcomes are
// ignored, then all are given back. Blocks (waits as acquire() waits); never
// fails.
void finalize_change_tracking(const DbPool& pool);
// The before-close hook of a pool whose connections load cr-sqlite: runs
// crsql_finalize(), without which the connection and its file stay open.
void finalize_crsqlite(Connection& connection);

// Registers sqlite-vec (vec0.so in `library_dir`) as an automatic extension
// of every SQLite connection opened afterwards in the process. Done once per
// process; later calls give the first outcome.
Status register_sqlite_vec(const std::filesystem::path& library_dir);

}  // namespace kestro::db
