#include "db/open_db.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fd_io.h"
#include "base/log.h"
#include "base/progress.h"
#include "db/embedding_size.h"
#include "identity/vault_key.h"
#include "text/sql_functions.h"

namespace kestro::db {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPlaintextWarning =
    "[DB] Existing plaintext kestro.db found — opening unencrypted (no in-field migration; pre-launch). "
    "Delete it to have KESTRO create an encrypted DB.";
constexpr std::string_view kVecRegistered = "[DB] sqlite-vec registered as auto-extension.";
constexpr std::string_view kCrsqliteFound = "[DB] cr-sqlite: loading per-connection after key.";
constexpr std::string_view kCrsqliteMissing =
    "[DB] cr-sqlite: binary not found — CRDT sync disabled (see resources/crsqlite.*)";
constexpr std::string_view kSnapshotWritten = "[DB] Snapshot → ";
constexpr std::string_view kSnapshotFailed = "[DB] Warning: could not create .bak snapshot: ";
constexpr std::string_view kMigrationsApplied = "[DB] Migrations applied successfully.";
constexpr std::string_view kMigrationFailed = "[DB] Migration failed: ";
constexpr std::string_view kRestoring = "[DB] Restoring database from .bak snapshot…";
constexpr std::string_view kRestored = "[DB] Database restored successfully.";
constexpr std::string_view kRestoreFailed = "[DB] CRITICAL: .bak restore failed: ";

constexpr std::string_view kCheckpointSql = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::string_view kCipherIntegrityCheckSql = "PRAGMA cipher_integrity_check";
constexpr std::string_view kFinalizeSql = "SELECT crsql_finalize()";
// The vector tables' column length is kEmbeddingDim, written in by
// create_vector_tables.
constexpr std::string_view kCreateVecEmbeddingsSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS vec_embeddings USING vec0("
    "document_chunk_id INTEGER PRIMARY KEY, embedding FLOAT[{}])";
constexpr std::string_view kCreateVecSummaryEmbeddingsSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS vec_summary_embeddings USING vec0("
    "summary_id INTEGER PRIMARY KEY, embedding FLOAT[{}])";

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string no_key_refusal(const platform::CredentialStore& store, std::string_view why) {
  return fmt::format(
      "cannot create kestro.db: the credential store ({}) holds no vault key and cannot keep one ({}); "
      "refusing to create an unencrypted database. Make the credential store available (unlock the "
      "keyring, or choose the file store with KESTRO_CREDENTIAL_STORE=file) and start again.",
      store.name(), why);
}

// Creates the file empty with mode 0600 when it is missing, and takes the
// group's and others' access away from an existing one.
Status make_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  Status result = ok();
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    result = fail(fmt::format("cannot make {} private: {}", path.string(), std::strerror(errno)));
  }
  ::close(fd);
  return result;
}

std::string vault_key_target() {
  return platform::CredentialAddress{std::string(platform::kServiceKestroAi),
                                     std::string(platform::credential_entry::kVaultKey)}
      .target();
}

// A file that holds encrypted data only its own key opens: an existing,
// non-empty file that is not a plaintext SQLite database.
bool holds_encrypted_data(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0 && !is_plaintext_database(path);
}

std::string store_failure_refusal(const platform::CredentialStore& store, std::string_view why,
                                  const fs::path& vault_file) {
  return fmt::format(
      "cannot read the vault key: the credential store ({}) failed on the entry {}: {}. The database {} "
      "was not opened and nothing was changed; make the credential store readable and start again.",
      store.name(), vault_key_target(), why, vault_file.string());
}

std::string missing_key_refusal(const platform::CredentialStore& store, std::string_view what,
                                const fs::path& vault_file) {
  return fmt::format(
      "the vault key is missing: the credential store ({}) {} for the entry {}, but the encrypted database "
      "{} exists and opens only with its own key. No new key was made and nothing was changed; put the old "
      "vault key back (restore it with the recovery code, or use the keyring that holds it) and start again.",
      store.name(), what, vault_key_target(), vault_file.string());
}

// The key the database is opened with, or nothing for an unencrypted open.
// A key is made only when it is truly missing and no encrypted database or
// snapshot exists: a new key would never open them, and writing it would
// overwrite an entry that might still be recovered.
Result<std::optional<std::string>> vault_key_for_open(platform::CredentialStore& store, const fs::path& db_path,
                                                      const fs::path& snapshot) {
  auto entry = identity::read_vault_key_entry(store);
  if (entry) return std::optional<std::string>(std::move(*entry));

  const bool db_encrypted = holds_encrypted_data(db_path);
  const bool on_disk = db_encrypted || holds_encrypted_data(snapshot);
  const fs::path& vault_file = db_encrypted ? db_path : snapshot;
  if (!entry.error().no_entry()) {
    if (on_disk) return fail(store_failure_refusal(store, entry.error().text, vault_file));
    if (!path_exists(db_path)) return fail(no_key_refusal(store, entry.error().text));
    return std::optional<std::string>();  // a plaintext database needs no key
  }
  if (on_disk) {
    auto raw = platform::read_credential(
        store, {std::string(platform::kServiceKestroAi), std::string(platform::credential_entry::kVaultKey)});
    const std::string what = raw ? fmt::format("holds {} characters where the key has {}",
                                               identity::utf8_char_count(*raw), identity::kVaultKeyTextChars)
                                 : std::string("has no entry");
    return fail(missing_key_refusal(store, what, vault_file));
  }
  auto ensured = identity::ensure_vault_key(store);
  auto key = identity::read_vault_key_entry(store);
  if (key) return std::optional<std::string>(std::move(*key));
  // The store would not keep a new key.
  if (!path_exists(db_path)) return fail(no_key_refusal(store, !ensured ? ensured.error().text : key.error().text));
  return std::optional<std::string>();
}

// Copies the snapshot back over the database. The pool is closed by now;
// write-ahead-log companions left beside the file belong to the failed run
// and would be replayed over the restored file, so they go first.
Status restore_snapshot(const fs::path& db_path, const fs::path& snapshot) {
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = db_path;
    companion += suffix;
    std::error_code ec;
    fs::remove(companion, ec);
    if (ec) return fail(fmt::format("could not remove {}: {}", companion.filename().string(), ec.message()));
  }
  return copy_file_private(snapshot, db_path);
}

// SQLCipher's check of every page's authentication code against the main
// file: no b-tree is decoded, so it is about as fast as reading the file. A
// row per damaged page; none when all is well.
Result<IntegrityCheck> check_cipher_integrity(Connection& connection) {
  KESTRO_TRY(auto rows, connection.query(kCipherIntegrityCheckSql));
  IntegrityCheck check;
  if (rows.empty()) return check;
  check.passed = false;
  check.problems = static_cast<std::int64_t>(rows.size());
  if (!rows.front().columns().empty()) {
    check.first_problem = rows.front().text(rows.front().columns().front()).value_or("");
  }
  return check;
}

// The snapshot holds every committed row only once the write-ahead log has
// been folded into the main file, and it replaces the last one only when the
// file passed its integrity check: a damaged file must not push out the copy
// a failed migration would go back to.
Status take_snapshot(const DbPool& pool, const fs::path& db_path, const fs::path& snapshot, bool encrypted) {
  {
    KESTRO_TRY(auto connection, pool.acquire());
    KESTRO_TRY(auto rows, connection->query(kCheckpointSql));
    if (!rows.empty() && rows.front().integer("busy").value_or(0) != 0) {
      return fail("the write-ahead log could not be checkpointed");
    }
    if (encrypted) {
      KESTRO_TRY(const IntegrityCheck check, check_cipher_integrity(*connection));
      pool.damage().record_integrity_check(check);
      if (!check.passed) {
        const std::string why =
            fmt::format("the database failed its integrity check ({} {}, first: {})", check.problems,
                        check.problems == 1 ? "problem" : "problems", check.first_problem);
        log::error(kDbLogTarget, "[DB] {}; the previous snapshot is kept", why);
        return fail(why + "; the previous snapshot is kept");
      }
    }
  }
  return copy_file_private(db_path, snapshot);
}

void recover(const DbPool& pool, const fs::path& db_path, const fs::path& snapshot) {
  const std::size_t open = pool.size();
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < open; ++i) {
    auto connection = pool.acquire();
    if (!connection) break;
    (void)(*connection)->query(kFinalizeSql);
    held.push_back(std::move(*connection));
  }
  held.clear();
  pool.close();

  if (!path_exists(snapshot)) return;
  progress::problem(kDbLogTarget, kRestoring);
  if (Status restored = restore_snapshot(db_path, snapshot); restored) {
    progress::line(kDbLogTarget, kRestored);
  } else {
    progress::problem(kDbLogTarget, fmt::format("{}{}", kRestoreFailed, restored.error().message));
  }
}

// A step whose failure is only reported: its line when it went well (none
// when `done` is empty), else the problem behind `failed_prefix`.
void report(const Status& step, std::string_view done, std::string_view failed_prefix) {
  if (!step) {
    progress::problem(kDbLogTarget, fmt::format("{}{}", failed_prefix, step.error().message));
  } else if (!done.empty()) {
    progress::line(kDbLogTarget, done);
  }
}

// The application data folder, created, once a pending factory reset has
// run over it and the local data folder.
Result<fs::path> prepare_data_dir(const shell::AppHandle& app, const EraseFileOps& erase_ops) {
  auto app_data_dir = app.app_data_dir();
  if (!app_data_dir) return fail("failed to get app data dir: " + app_data_dir.error().message);
  auto local_data_dir = app.local_data_dir();
  if (!local_data_dir) return fail("failed to get app local data dir: " + local_data_dir.error().message);
  if (Status created = create_private_directories(*app_data_dir); !created) {
    return fail("failed to create app data dir: " + created.error().message);
  }
  apply_pending_erase(*app_data_dir, *local_data_dir, erase_ops);
  return *app_data_dir;
}

// The key the file is opened with: none for a database that is already
// plaintext, which keeps opening as it is.
Result<std::optional<std::string>> key_for_open(platform::CredentialStore& store, const fs::path& db_path,
                                                const fs::path& snapshot) {
  KESTRO_TRY(std::optional<std::string> key, vault_key_for_open(store, db_path, snapshot));
  if (key && path_exists(db_path) && is_plaintext_database(db_path)) {
    log::warn(kDbLogTarget, "{}", kPlaintextWarning);
    return std::optional<std::string>();
  }
  return key;
}

// sqlite-vec for every connection of the process, from the resource folder
// when there is one.
void register_vec_for_process(const shell::AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources) return;
  report(register_sqlite_vec(*resources), kVecRegistered, "[DB] sqlite-vec could not be registered: ");
}

// Every connection carries our SQL functions (kestro_lower for the LIKE
// searches), then cr-sqlite when it is there.
std::function<Status(Connection&)> connection_setup(const shell::AppHandle& app) {
  std::optional<std::string> crsqlite = crsqlite_library_path(app);
  progress::line(kDbLogTarget, crsqlite ? kCrsqliteFound : kCrsqliteMissing);
  return [crsqlite](Connection& c) -> Status {
    KESTRO_TRY_STATUS(text::register_text_functions(c.handle()));
    if (crsqlite) return load_crsqlite_on_connect(*crsqlite, c);
    return ok();
  };
}

// The pool over the file, made private first: SQLite makes the -wal and
// -shm files with the database file's mode.
Result<DbPool> open_pool(const shell::AppHandle& app, const fs::path& db_path, std::optional<std::string> key,
                         const InitDbOptions& options) {
  DbPoolOptions pool_options;
  pool_options.connection.path = db_path;
  pool_options.connection.key = std::move(key);
  pool_options.connection.create_if_missing = true;
  pool_options.connection.wal = true;
  pool_options.connection.foreign_keys = true;
  pool_options.connection.busy_timeout = std::chrono::seconds(5);
  pool_options.connection.statement_cache_capacity = 100;
  pool_options.connection.page_cache_kib = options.page_cache_kib;
  pool_options.max_connections = 5;
  pool_options.acquire_timeout = options.acquire_timeout;
  pool_options.scheduler = options.scheduler;
  pool_options.after_connect = connection_setup(app);
  report(make_private_file(db_path), "", "[DB] Warning: ");
  return DbPool::create(std::move(pool_options));
}

// Brings the schema up to date; a failed run puts the snapshot back and
// fails with kInvalidDataPrefix and the run's error.
Status migrate_or_restore(const DbPool& pool, const fs::path& db_path, const fs::path& snapshot,
                          std::span<const Migration> migrations) {
  Status migrated = [&]() -> Status {
    KESTRO_TRY(auto connection, pool.acquire());
    return run_migrations(*connection, migrations);
  }();
  if (!migrated) {
    progress::problem(kDbLogTarget, fmt::format("{}{}", kMigrationFailed, migrated.error().message));
    recover(pool, db_path, snapshot);
    return fail(fmt::format("{}{}", kInvalidDataPrefix, migrated.error().message));
  }
  progress::line(kDbLogTarget, kMigrationsApplied);
  return ok();
}

void create_vector_tables(const DbPool& pool) {
  (void)pool.execute_batch(fmt::format(fmt::runtime(kCreateVecEmbeddingsSql), kEmbeddingDim));
  (void)pool.execute_batch(fmt::format(fmt::runtime(kCreateVecSummaryEmbeddingsSql), kEmbeddingDim));
}

}  // namespace

Result<std::optional<std::string>> vault_key_for(platform::CredentialStore& store, const fs::path& app_data_dir) {
  return vault_key_for_open(store, app_data_dir / kDbFileName, app_data_dir / kDbSnapshotName);
}

Status register_sqlite_vec(const fs::path& library_dir) {
  static std::once_flag once;
  static Status outcome = ok();
  std::call_once(once, [&] {
    const fs::path library = library_dir / kSqliteVecLibrary;
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      outcome = fail(fmt::format("cannot load {}: {}", library.string(), why ? why : "unknown error"));
      return;
    }
    void* entry = ::dlsym(handle, "sqlite3_vec_init");
    if (entry == nullptr) {
      outcome = fail(fmt::format("{} has no sqlite3_vec_init", library.string()));
      return;
    }
    // The library stays loaded for the life of the process, as the
    // registration does.
    const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
    if (rc != SQLITE_OK) outcome = fail(fmt::format("sqlite3_auto_extension failed (rc={})", rc));
  });
  return outcome;
}

std::optional<std::string> crsqlite_library_path(const shell::AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources) return std::nullopt;
  const fs::path path = *resources / "resources" / kCrsqliteLibrary;
  if (!path_exists(path)) return std::nullopt;
  std::string text = path.string();
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

Status load_crsqlite_on_connect(const std::string& library_path, Connection& connection) {
  sqlite3* handle = connection.handle();
  if (handle == nullptr) return fail("the connection has no open handle");
  // Only the C call below may load a library; SQL on the connection never can.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  const int rc = sqlite3_load_extension(handle, library_path.c_str(), "sqlite3_crsqlite_init", nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    progress::problem(kDbLogTarget,
                      fmt::format("[DB] cr-sqlite load_extension failed (rc={}) — CRDT sync disabled", rc));
  }
  return ok();
}

Result<DbPool> init_db(const shell::AppHandle& app, platform::CredentialStore& store, const InitDbOptions& options) {
  KESTRO_TRY(const fs::path data_dir, prepare_data_dir(app, options.erase_ops));
  const fs::path db_path = data_dir / kDbFileName;
  const fs::path snapshot = data_dir / kDbSnapshotName;
  KESTRO_TRY(std::optional<std::string> key, key_for_open(store, db_path, snapshot));
  const bool encrypted = key.has_value();
  register_vec_for_process(app);
  KESTRO_TRY(DbPool pool, open_pool(app, db_path, std::move(key), options));
  if (path_exists(db_path)) {
    report(take_snapshot(pool, db_path, snapshot, encrypted), fmt::format("{}{}", kSnapshotWritten, snapshot.string()),
           kSnapshotFailed);
  }
  KESTRO_TRY_STATUS(migrate_or_restore(pool, db_path, snapshot, options.migrations));
  create_vector_tables(pool);
  return pool;
}

}  // namespace kestro::db
