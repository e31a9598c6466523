#include "db/open_db.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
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
constexpr std::string_view kQuickCheckSql = "PRAGMA quick_check";
constexpr std::string_view kCountSchemaSql = "SELECT COUNT(*) AS n FROM sqlite_master";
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

// Whether a copy of the database is whole and opens: it opens with the key
// (read-only and immutable, so no -wal or -shm file is made beside it), every
// b-tree page it points to is there, and, when encrypted, every page's
// authentication code holds. A copy cut short by a full disk fails here.
Status check_database_copy(const fs::path& file, const std::optional<std::string>& key) {
  sqlite3* handle = nullptr;
  const std::string uri = "file:" + file.string() + "?immutable=1";
  int rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(handle, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return fail(fmt::format("cannot open {}: {}", file.filename().string(), sqlite3_errstr(rc)));
  if (key) {
    rc = sqlite3_key(handle, key->data(), static_cast<int>(key->size()));
    if (rc != SQLITE_OK) return fail(fmt::format("cannot key {}: {}", file.filename().string(), sqlite3_errstr(rc)));
  }
  auto first_rows = [&](std::string_view sql) -> Result<std::vector<std::string>> {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
      return fail(std::string(sqlite3_errmsg(handle)));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned_statement(statement, &sqlite3_finalize);
    std::vector<std::string> rows;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (rc != SQLITE_DONE) return fail(std::string(sqlite3_errmsg(handle)));
    return rows;
  };
  auto quick = first_rows(kQuickCheckSql);
  if (!quick) return fail(fmt::format("{} does not open: {}", file.filename().string(), quick.error().message));
  if (quick->size() != 1 || quick->front() != "ok") {
    return fail(fmt::format("{} failed its integrity check (first: {})", file.filename().string(),
                            quick->empty() ? std::string() : quick->front()));
  }
  if (!key) return ok();
  auto pages = first_rows(kCipherIntegrityCheckSql);
  if (!pages) return fail(fmt::format("{} does not open: {}", file.filename().string(), pages.error().message));
  if (!pages->empty()) {
    return fail(fmt::format("{} failed its integrity check ({} damaged, first: {})", file.filename().string(),
                            pages->size(), pages->front()));
  }
  return ok();
}

// Opens the restored database as the next start will, and reads its schema.
Status check_restored_opens(const fs::path& db_path, const std::optional<std::string>& key) {
  ConnectionOptions options;
  options.path = db_path;
  options.key = key;
  options.create_if_missing = false;
  KESTRO_TRY(auto connection, Connection::open(options));
  KESTRO_TRY(auto rows, connection.query(kCountSchemaSql));
  (void)rows;
  return ok();
}

std::string kept_as_they_are(std::string_view why) {
  return fmt::format("{}, so kestro.db and kestro.db.bak are kept as they are", why);
}

// Puts the snapshot back over the database once it passed the check: a copy
// beside the database, checked again, renamed over it. The pool is closed by
// now; write-ahead-log companions left beside the file belong to the failed
// run and would be replayed over the restored file, so they go before the
// rename. A snapshot that fails its check changes nothing.
Status restore_snapshot(const fs::path& db_path, const fs::path& snapshot, const std::optional<std::string>& key) {
  if (Status usable = check_database_copy(snapshot, key); !usable) {
    return fail(kept_as_they_are("the snapshot is not usable: " + usable.error().message));
  }
  auto companions_first = [&](const fs::path& copy) -> Status {
    KESTRO_TRY_STATUS(check_database_copy(copy, key));
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path companion = db_path;
      companion += suffix;
      std::error_code ec;
      fs::remove(companion, ec);
      if (ec) return fail(fmt::format("could not remove {}: {}", companion.filename().string(), ec.message()));
    }
    return ok();
  };
  return copy_file_private(snapshot, db_path, companions_first);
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

// How this start's snapshot went.
enum class SnapshotOutcome {
  kTaken,            // the snapshot holds this start's database
  kDatabaseDamaged,  // the database failed its check; the last good snapshot is kept
  kNotWritten,       // the copy failed (a full disk): the snapshot is older than the database
};

struct Snapshot {
  SnapshotOutcome outcome = SnapshotOutcome::kTaken;
  Status status = ok();
};

// The snapshot holds every committed row only once the write-ahead log has
// been folded into the main file, and it replaces the last one only when the
// file passed its integrity check: a damaged file must not push out the copy
// a failed migration would go back to. The copy is written beside the
// snapshot and checked before it is renamed over it, so a disk that fills
// half-way leaves the old snapshot whole.
Snapshot take_snapshot(const DbPool& pool, const fs::path& db_path, const fs::path& snapshot,
                       const std::optional<std::string>& key) {
  {
    auto connection = pool.acquire();
    if (!connection) return {SnapshotOutcome::kNotWritten, fail(connection.error())};
    auto rows = (*connection)->query(kCheckpointSql);
    if (!rows) return {SnapshotOutcome::kNotWritten, fail(rows.error())};
    if (!rows->empty() && rows->front().integer("busy").value_or(0) != 0) {
      return {SnapshotOutcome::kNotWritten, fail("the write-ahead log could not be checkpointed")};
    }
    if (key) {
      auto check = check_cipher_integrity(**connection);
      if (!check) {
        log::error(kDbLogTarget, "[DB] {}; the previous snapshot is kept", check.error().message);
        return {SnapshotOutcome::kDatabaseDamaged, fail(check.error().message + "; the previous snapshot is kept")};
      }
      pool.damage().record_integrity_check(*check);
      if (!check->passed) {
        const std::string why =
            fmt::format("the database failed its integrity check ({} {}, first: {})", check->problems,
                        check->problems == 1 ? "problem" : "problems", check->first_problem);
        log::error(kDbLogTarget, "[DB] {}; the previous snapshot is kept", why);
        return {SnapshotOutcome::kDatabaseDamaged, fail(why + "; the previous snapshot is kept")};
      }
    }
  }
  Status copied =
      copy_file_private(db_path, snapshot, [&](const fs::path& copy) { return check_database_copy(copy, key); });
  if (!copied) return {SnapshotOutcome::kNotWritten, fail(copied.error().message + "; the previous snapshot is kept")};
  return {};
}

// Closes the pool and puts the snapshot back. Fails, changing nothing, when
// the snapshot is not usable; the restored file is reported restored only
// once it opens.
Status recover(const DbPool& pool, const fs::path& db_path, const fs::path& snapshot,
               const std::optional<std::string>& key) {
  finalize_change_tracking(pool);
  pool.close();

  if (!path_exists(snapshot)) return ok();
  progress::problem(kDbLogTarget, kRestoring);
  Status restored = restore_snapshot(db_path, snapshot, key);
  if (restored) restored = check_restored_opens(db_path, key);
  if (restored) {
    progress::line(kDbLogTarget, kRestored);
    return ok();
  }
  progress::problem(kDbLogTarget, fmt::format("{}{}", kRestoreFailed, restored.error().message));
  return restored;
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
// searches), then cr-sqlite when it is there; cr-sqlite is finalised on each
// connection before it closes.
void set_connection_hooks(const shell::AppHandle& app, DbPoolOptions& pool_options) {
  std::optional<std::string> crsqlite = crsqlite_library_path(app);
  progress::line(kDbLogTarget, crsqlite ? kCrsqliteFound : kCrsqliteMissing);
  pool_options.after_connect = [crsqlite](Connection& c) -> Status {
    KESTRO_TRY_STATUS(text::register_text_functions(c.handle()));
    if (crsqlite) return load_crsqlite_on_connect(*crsqlite, c);
    return ok();
  };
  if (crsqlite) pool_options.before_close = finalize_crsqlite;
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
  set_connection_hooks(app, pool_options);
  report(make_private_file(db_path), "", "[DB] Warning: ");
  return DbPool::create(std::move(pool_options));
}

// Brings the schema up to date. A failed run puts the snapshot back when it
// is the one to go back to (taken at this start, or the last good one when
// the database itself is damaged) and fails with kInvalidDataPrefix and the
// run's error. A snapshot older than the database (this start's copy was not
// written) would lose every row since, so then nothing is put back: the
// migration's own rollback left the database as it was.
Status migrate_or_restore(const DbPool& pool, const fs::path& db_path, const fs::path& snapshot,
                          const std::optional<std::string>& key, SnapshotOutcome snapshot_outcome,
                          std::span<const Migration> migrations) {
  Status migrated = [&]() -> Status {
    KESTRO_TRY(auto connection, pool.acquire());
    return run_migrations(*connection, migrations);
  }();
  if (!migrated) {
    progress::problem(kDbLogTarget, fmt::format("{}{}", kMigrationFailed, migrated.error().message));
    if (snapshot_outcome == SnapshotOutcome::kNotWritten) {
      pool.close();
      return fail(fmt::format("{}{}; {}", kInvalidDataPrefix, migrated.error().message,
                              kept_as_they_are("this start's snapshot could not be written")));
    }
    if (Status recovered = recover(pool, db_path, snapshot, key); !recovered) {
      return fail(fmt::format("{}{}; {}", kInvalidDataPrefix, migrated.error().message, recovered.error().message));
    }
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

void finalize_change_tracking(const DbPool& pool) {
  const std::size_t open = pool.size();
  // Each connection is held until the end, so the next acquisition yields
  // another one.
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < open; ++i) {
    auto connection = pool.acquire();
    if (!connection) break;
    (void)(*connection)->query(kFinalizeSql);
    held.push_back(std::move(*connection));
  }
}

void finalize_crsqlite(Connection& connection) {
  // Without it the extension keeps the connection, and the file, open past
  // sqlite3_close_v2. A connection that never loaded it just fails here.
  (void)connection.execute_batch("SELECT crsql_finalize()");
}

Result<DbPool> init_db(const shell::AppHandle& app, platform::CredentialStore& store, const InitDbOptions& options) {
  KESTRO_TRY(const fs::path data_dir, prepare_data_dir(app, options.erase_ops));
  const fs::path db_path = data_dir / kDbFileName;
  const fs::path snapshot = data_dir / kDbSnapshotName;
  KESTRO_TRY(std::optional<std::string> key, key_for_open(store, db_path, snapshot));
  register_vec_for_process(app);
  KESTRO_TRY(DbPool pool, open_pool(app, db_path, key, options));
  SnapshotOutcome snapshot_outcome = SnapshotOutcome::kTaken;
  if (path_exists(db_path)) {
    Snapshot taken = take_snapshot(pool, db_path, snapshot, key);
    snapshot_outcome = taken.outcome;
    report(taken.status, fmt::format("{}{}", kSnapshotWritten, snapshot.string()), kSnapshotFailed);
  }
  KESTRO_TRY_STATUS(migrate_or_restore(pool, db_path, snapshot, key, snapshot_outcome, options.migrations));
  create_vector_tables(pool);
  return pool;
}

}  // namespace kestro::db
