/*
 * Turns on change tracking for the replicated tables and writes changes received from peers into
 * the extension's change view. Marking goes table by table and keeps a log of the ones already
 * done, so a later run can skip them. Applying splits the input into batches, each a write
 * transaction, and gives every change inside a savepoint of its own, so one bad row costs neither
 * its neighbours nor the other batches. Failures are logged and show up to the caller as a lower
 * applied count, not as an error.
 */
#include "crsql/change_tracking.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "crsql/change_row.h"

namespace kestro::crsql {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::crsql";

// EXISTS yields a row holding 0 or 1 even when the table is not in the log, so an absent row is
// not the normal "not marked" answer.
constexpr std::string_view kMarkedSql =
    "SELECT EXISTS(SELECT 1 FROM crdt_activation_log WHERE table_name = ?1) AS marked";
// Recording a table that is already in the log is passed over and is not an error, provided the
// log keeps table names unique.
constexpr std::string_view kRecordMarkSql = "INSERT OR IGNORE INTO crdt_activation_log (table_name) VALUES (?1)";

bool already_marked(db::Connection& connection, std::string_view table) {
  // The result has two layers: the outer one is a failed query, the inner one a query without a
  // row. Both have to be checked before the row is read.
  auto row = connection.query_one(kMarkedSql, table);
  // A failed look is taken as "not marked": the extension's own call below
  // reports what is wrong.
  if (!row || !*row) return false;
  return (*row)->boolean("marked").value_or(false);
}

// The refusal leaves no log row, so the next activation tries again.
void log_refused_mark(std::string_view table, const std::string& error) {
  log::warn(kLogTarget,
            "[crsql] crsql_as_crr({}) failed: {} (stub active? install crsqlite.c — see vendor/crsqlite/README.md)",
            table, error);
}

// The log row is written after the extension has accepted the table, so the log does not claim a
// mark that was refused. If writing that row fails, the failure is ignored and the next activation
// calls the extension for this table again.
void mark_table(db::Connection& connection, std::string_view table) {
  if (already_marked(connection, table)) {
    log::debug(kLogTarget, "[crsql] {} already marked as CRR — skipping", table);
    return;
  }
  // The name is one of kReplicatedTables, never outside input.
  const std::string sql = "SELECT crsql_as_crr('" + std::string(table) + "')";
  if (auto marked = connection.query(sql); !marked) {
    log_refused_mark(table, marked.error().message);
    return;
  }
  (void)connection.execute(kRecordMarkSql, table);
  log::info(kLogTarget, "[crsql] {} marked as CRR", table);
}

// The column order must match the arguments bound in apply_change(). The name "table" is an SQL
// keyword and needs its quotes.
constexpr std::string_view kInsertChangeSql =
    "INSERT INTO crsql_changes (\"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", "
    "\"cl\", \"seq\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

void log_failed_change(const CrsqlChange& change, const std::string& error) {
  log::warn(kLogTarget, "[crsql] apply_changes row failed ({}/{}): {}", change.table, change.cid, error);
}

// One change under its own savepoint, so a failure takes back only what it
// wrote and leaves the rest of the transaction as it was.
bool apply_change(db::Connection& connection, const CrsqlChange& change) {
  if (Status opened = connection.execute_batch("SAVEPOINT crsql_change"); !opened) {
    log_failed_change(change, opened.error().message);
    return false;
  }
  auto inserted = connection.execute(kInsertChangeSql, change.table, change.pk, change.cid, change.val,
                                     change.col_version, change.db_version, change.site_id, change.cl, change.seq);
  // ROLLBACK TO undoes the change but leaves the savepoint open, so the RELEASE after it is what
  // removes it. Without that, savepoints of the same name would pile up with each failed change.
  if (!inserted) {
    log_failed_change(change, inserted.error().message);
    (void)connection.execute_batch("ROLLBACK TO crsql_change; RELEASE crsql_change");
    return false;
  }
  (void)connection.execute_batch("RELEASE crsql_change");
  return true;
}

// Changes [begin, end) in one write transaction; the number applied once it
// has committed (none when the commit fails).
std::size_t apply_batch(db::Connection& connection, const json::Array& changes, std::size_t begin, std::size_t end) {
  // Immediate mode asks for the write lock at the start, so a busy database is noticed here,
  // before any change has been tried.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Mode::kImmediate);
  if (!transaction) {
    // No change of this range was attempted, yet each is logged by table and column, so the log
    // names every change that was lost.
    for (std::size_t i = begin; i < end; ++i) {
      log_failed_change(crsql_change_from_json(changes[i]), transaction.error().message);
    }
    return 0;
  }
  std::size_t applied = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // A refused change does not stop the loop: with 5 changes of which one fails, the other 4 are
    // still committed and counted.
    if (apply_change(connection, crsql_change_from_json(changes[i]))) ++applied;
  }
  // Released savepoints are still part of the open transaction, so a failed commit loses them all
  // and the count so far must not be returned.
  if (Status committed = transaction->commit(); !committed) {
    log::warn(kLogTarget, "[crsql] apply_changes: {} changes not committed: {}", applied, committed.error().message);
    return 0;
  }
  return applied;
}

}  // namespace

void mark_replicated_tables(const db::DbPool& pool) {
  auto connection = pool.acquire();
  for (std::string_view table : kReplicatedTables) {
    // The check sits inside the loop so that, without a connection, each table gets its own
    // warning.
    if (!connection) {
      log_refused_mark(table, connection.error().message);
      continue;
    }
    mark_table(connection->get(), table);
  }
}

AppliedChanges apply_changes(const db::DbPool& pool, const json::Array& changes) {
  // The total counts all elements received, malformed ones included, so a gap between the two
  // numbers shows that something was not applied.
  AppliedChanges outcome{.applied = 0, .total = changes.size()};
  auto connection = pool.acquire();
  if (!connection) {
    for (const auto& change : changes) log_failed_change(crsql_change_from_json(change), connection.error().message);
  } else {
    // Batches are half-open ranges and the last may be shorter: with a limit of 100, 250 changes
    // would give [0,100), [100,200) and [200,250). Earlier batches stay committed when a later one
    // fails, so the whole call is not all-or-nothing. An empty input starts no transaction.
    for (std::size_t begin = 0; begin < changes.size(); begin += kChangesPerTransaction) {
      const std::size_t end = std::min(begin + kChangesPerTransaction, changes.size());
      outcome.applied += apply_batch(connection->get(), changes, begin, end);
    }
  }
  log::debug(kLogTarget, "[crsql] apply_changes: {}/{} rows applied", outcome.applied, outcome.total);
  return outcome;
}

}  // namespace kestro::crsql
