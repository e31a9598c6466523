/*
 * Brings a database up to the built-in schema by applying, in ascending order, the migrations its
 * bookkeeping table does not list. The list is put together at compile time from the included
 * scripts and a parallel table of descriptions, and static assertions keep the two in step. A run
 * first checks its own list, then the recorded rows, and only then walks the list, comparing
 * digests of recorded migrations and applying the others. Each script shares one transaction with
 * its bookkeeping row, so a failed run can be repeated and continues where it stopped.
 */
#include "db/migrations.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <fmt/core.h>

namespace kestro::db {

namespace {

struct Script {
  std::int64_t version;
  std::string_view text;
};

// The scripts of src/db/migrations/, as {version, text} in file-name order.
constexpr Script kScripts[] = {
#include "db/migration_scripts.inc"
};

// The description at index i belongs to version i + 1, so "vault documents" at index 10 is version
// 11. It is stored with the bookkeeping row and used in error messages; a recorded description is
// never compared with this one.
constexpr std::array<std::string_view, 34> kDescriptions = {
    "init",
    "observability",
    "overlay temperature",
    "episodic memory",
    "overlay tool gating",
    "semantic cache",
    "episodic embedding",
    "sync conflict log",
    "offline queue",
    "connectors",
    "vault documents",
    "chat session meta",
    "session type",
    "indexed folders",
    "user dictionary",
    "fts5 chunks",
    "sync peers",
    "crdt tables",
    "vault node origin",
    "agent facts",
    "intent memory",
    "ivf cells",
    "learning metrics",
    "intent memory purge llm labels",
    "chat message citations",
    "document chunk page",
    "document ocr",
    "pq code generations",
    "pq index version",
    "chunk vectors",
    "fulltext removals",
    "trace indexes",
    "chunk page starts",
    "vault documents keyed",
};

// make_list reads both arrays with one index, so a script added without its description stops the
// build here.
static_assert(std::size(kScripts) == kDescriptions.size(),
              "every migration script needs its description, and the reverse");

// The script at index 4 must be version 5, for example. The file order of the include decides the
// index, so a gap, a duplicate or a misplaced file breaks the rule.
constexpr bool scripts_numbered_from_one() {
  for (std::size_t i = 0; i < std::size(kScripts); ++i) {
    if (kScripts[i].version != static_cast<std::int64_t>(i + 1)) return false;
  }
  return true;
}
static_assert(scripts_numbered_from_one(), "migration files must be numbered 1, 2, 3, ... without gaps");

constexpr std::array<Migration, kDescriptions.size()> make_list() {
  std::array<Migration, kDescriptions.size()> list{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i] = Migration{kScripts[i].version, kDescriptions[i], kScripts[i].text};
  }
  return list;
}

// Has static storage, so the span that schema_migrations returns stays valid for the whole
// program.
constexpr std::array<Migration, kDescriptions.size()> kMigrations = make_list();

// Returns a pointer into the caller's list, or null when the version is not in it.
const Migration* find_migration(std::span<const Migration> migrations, std::int64_t version) {
  for (const auto& m : migrations) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

// The bookkeeping table; its name is kMigrationsTable.
constexpr std::string_view kCreateBookkeepingSql = R"(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";

// Takes the lowest such version, so the error names the earliest one when several are marked.
constexpr std::string_view kFirstFailedSql =
    "SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1";

// Separates three outcomes: an error when the query fails, an empty optional when no row is marked
// as failed, and otherwise the version.
Result<std::optional<std::int64_t>> first_failed_version(Connection& connection) {
  KESTRO_TRY(auto row, connection.query_one(kFirstFailedSql));
  if (!row) return std::optional<std::int64_t>();
  KESTRO_TRY(std::int64_t version, row->integer("version"));
  return std::optional<std::int64_t>(version);
}

struct Applied {
  std::int64_t version;
  Blob checksum;
};

constexpr std::string_view kAppliedSql = "SELECT version, checksum FROM schema_migrations ORDER BY version";

Result<std::vector<Applied>> applied_migrations(Connection& connection) {
  KESTRO_TRY(auto rows, connection.query(kAppliedSql));
  std::vector<Applied> applied;
  applied.reserve(rows.size());
  for (const auto& row : rows) {
    Applied entry;
    KESTRO_TRY(entry.version, row.integer("version"));
    KESTRO_TRY(entry.checksum, row.bytes("checksum"));
    applied.push_back(std::move(entry));
  }
  return applied;
}

// The time is not known yet, because it is to include the commit, so -1 holds its place. Success
// can be a literal TRUE because the row becomes visible only if the script's own changes commit
// with it.
constexpr std::string_view kRecordSql =
    "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
    "VALUES (?, ?, TRUE, ?, -1)";

constexpr std::string_view kSetExecutionTimeSql = "UPDATE schema_migrations SET execution_time = ? WHERE version = ?";

// Runs the script, writes its row and commits. A failing step returns before the commit, which
// leaves the transaction to roll back script and row together. The inner block ends the
// transaction before the time is stored.
Status apply_and_record(Connection& connection, const Migration& migration, const Blob& checksum) {
  const auto start = std::chrono::steady_clock::now();
  {
    KESTRO_TRY(auto transaction, Transaction::begin(connection));
    KESTRO_TRY_STATUS(connection.execute_batch(migration.script));
    KESTRO_TRY_STATUS(connection.execute(kRecordSql, migration.version, migration.description, checksum));
    KESTRO_TRY_STATUS(transaction.commit());
  }
  // Outside the transaction: losing this update only leaves -1 behind.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  KESTRO_TRY_STATUS(
      connection.execute(kSetExecutionTimeSql, static_cast<std::int64_t>(elapsed.count()), migration.version));
  return ok();
}

// Every failure of a migration names it; the transaction's rollback has
// already undone its statements and its bookkeeping row.
Status apply(Connection& connection, const Migration& migration, const Blob& checksum) {
  auto status = apply_and_record(connection, migration, checksum);
  if (status) return ok();
  // Puts the version and description in front of the database's message, as in "migration 3
  // (three) failed: no such table: missing", and keeps the error class so that a caller can still
  // tell kinds of failure apart.
  return fail(Error(
      fmt::format("migration {} ({}) failed: {}", migration.version, migration.description, status.error().message),
      status.error().error_class));
}

}  // namespace

std::span<const Migration> schema_migrations() { return kMigrations; }

// The digest covers every byte, so even a changed comment or space in a script that has been
// applied makes later runs refuse the file.
std::vector<std::uint8_t> migration_checksum(std::string_view script) {
  std::vector<std::uint8_t> digest(48);
  unsigned int size = 0;
  EVP_Digest(script.data(), script.size(), digest.data(), &size, EVP_sha384(), nullptr);
  digest.resize(size);
  return digest;
}

Status run_schema_migrations(Connection& connection) { return run_migrations(connection, schema_migrations()); }

Status run_migrations(Connection& connection, std::span<const Migration> migrations) {
  // Starting at 1 lets empty and one-entry lists pass. Equal versions are refused as well: in 1,
  // 2, 2 the comparison fails at index 2.
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version <= migrations[i - 1].version) {
      return fail("the migration list is not in ascending order of version");
    }
  }

  // Has to come first, since the checks below read this table; on a new file it is created empty
  // and they find nothing to refuse.
  KESTRO_TRY_STATUS(connection.execute_batch(kCreateBookkeepingSql));

  KESTRO_TRY(auto failed, first_failed_version(connection));
  if (failed) {
    return fail(fmt::format("migration {} was left partly applied; the database needs repair before it can be migrated",
                            *failed));
  }

  KESTRO_TRY(auto applied, applied_migrations(connection));
  // Each recorded version must be in the list that was passed, not just in the built-in one. A
  // file at version 11 is therefore refused when the list is a prefix ending at 10.
  for (const auto& entry : applied) {
    if (find_migration(migrations, entry.version) == nullptr) {
      return fail(fmt::format(
          "migration {} was applied to this database but is missing from this program (a file from a newer version?)",
          entry.version));
    }
  }

  // The recorded rows were read once before this loop and are looked up by version, so they may
  // have gaps. With 1 and 3 recorded, 2 is applied and then 3 is compared.
  for (const auto& migration : migrations) {
    const Blob checksum = migration_checksum(migration.script);
    const auto recorded =
        std::find_if(applied.begin(), applied.end(), [&](const Applied& a) { return a.version == migration.version; });
    if (recorded != applied.end()) {
      // Compares length as well as content, so a digest that was cut short also counts as changed.
      if (recorded->checksum != checksum) {
        return fail(
            fmt::format("migration {} was applied to this database but has been modified since", migration.version));
      }
      continue;
    }
    // The first failure ends the run; migrations applied before it are already committed and stay.
    KESTRO_TRY_STATUS(apply(connection, migration, checksum));
  }
  return ok();
}

}  // namespace kestro::db
