/*
 * Carries out the registry's reads and state changes, each as one fixed SQL statement with its
 * values bound as parameters. The functions that take the pool borrow a connection for that single
 * statement, so several calls in a row are not one transaction. A sync run is first marked as
 * syncing, which hands back its start time, and then closed as complete, incomplete or failed.
 * These closing marks treat the retry columns differently, and the due-retry list depends on what
 * they leave there.
 */
#include "connectors/connector_registry.h"

#include <fmt/format.h>

namespace kestro::connectors {
namespace {

constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kIncomplete = "INCOMPLETE";

// The twelve columns in table order; fixed text spliced into fixed SQL.
#define KESTRO_CONNECTOR_COLUMNS                                                            \
  "SELECT id, connector_type, display_name, credentials_json, root_path, sync_status, "     \
  "last_full_sync_at, last_sync_error, retry_count, next_retry_at, created_at, updated_at " \
  "FROM connectors "

// The rows are turned into records while the connection is still held; the records own their text
// and can outlive it.
template <class... A>
Result<std::vector<ConnectorRecord>> query_records(const db::DbPool& pool, std::string_view sql, const A&... values) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(sql, values...));
  return collect_connector_records(rows);
}

// Drops the number of changed rows: an update whose id matches nothing still returns ok. Callers
// that need to know use the connection directly, as the delete does.
template <class... A>
Status execute(const db::DbPool& pool, std::string_view sql, const A&... values) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY_STATUS(connection->execute(sql, values...));
  return ok();
}

}  // namespace

constexpr std::string_view kGetConnector = KESTRO_CONNECTOR_COLUMNS "WHERE id = ?1";
Result<std::optional<ConnectorRecord>> get_connector(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(auto records, query_records(pool, kGetConnector, id));
  if (records.empty()) return std::optional<ConnectorRecord>();
  // The id is unique in the table, so the first record is the only one.
  return std::optional<ConnectorRecord>(std::move(records.front()));
}

constexpr std::string_view kListConnectors = KESTRO_CONNECTOR_COLUMNS "ORDER BY created_at DESC";
Result<std::vector<ConnectorRecord>> list_connectors(const db::DbPool& pool) {
  return query_records(pool, kListConnectors);
}

// The times compare as text: every writer uses the one fixed-width form.
constexpr std::string_view kListDueRetry = KESTRO_CONNECTOR_COLUMNS
    "WHERE sync_status IN ('INCOMPLETE','FAILED') AND next_retry_at IS NOT NULL "
    "AND next_retry_at <= datetime('now') ORDER BY next_retry_at ASC";
// Longest overdue first. A row without a retry time is not listed, whatever its state.
Result<std::vector<ConnectorRecord>> list_connectors_due_retry(const db::DbPool& pool) {
  return query_records(pool, kListDueRetry);
}

constexpr std::string_view kListSyncing = KESTRO_CONNECTOR_COLUMNS "WHERE sync_status = 'SYNCING'";
// No age limit applies: a row stays in this list until a later call gives it another state.
Result<std::vector<ConnectorRecord>> list_syncing_connectors(const db::DbPool& pool) {
  return query_records(pool, kListSyncing);
}

#undef KESTRO_CONNECTOR_COLUMNS

// Names no sync column, so a new connector starts from the table's defaults. The connector type is
// not checked here.
constexpr std::string_view kInsertConnector =
    "INSERT INTO connectors (id, connector_type, display_name, credentials_json, root_path) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
Status insert_connector(const db::DbPool& pool, const CreateConnectorParams& params) {
  return execute(pool, kInsertConnector, params.id, params.connector_type, params.display_name, params.credentials_json,
                 params.root_path);
}

// Leaves last_full_sync_at alone, so a reset forgets the failure but not the last success.
constexpr std::string_view kResetConnector =
    "UPDATE connectors SET sync_status = 'PENDING', last_sync_error = NULL, retry_count = 0, "
    "next_retry_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1";
Result<ConnectorStatusUpdate> reset_connector(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY_STATUS(execute(pool, kResetConnector, id));
  return ConnectorStatusUpdate{.id = std::string(id), .sync_status = std::string(kPending)};
}

constexpr std::string_view kDeleteConnector = "DELETE FROM connectors WHERE id = ?1";
Result<bool> delete_connector(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(std::int64_t deleted, connection->execute(kDeleteConnector, id));
  // The statement matches by unique id, so the count is 1 or 0, and 0 means there was no such row.
  return deleted > 0;
}

// 'now' is fixed for the whole statement, so the time read back is the
// time written.
constexpr std::string_view kMarkSyncing =
    "UPDATE connectors SET sync_status = 'SYNCING', last_sync_error = NULL, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ?1 RETURNING datetime('now') AS started_at";
// Gives nullopt when no row has the id. The returned time is meant for mark_connector_complete at
// the end of the run. The retry count is not touched, so it keeps growing over successive
// incomplete runs.
Result<std::optional<std::string>> mark_connector_syncing(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kMarkSyncing, id));
  if (rows.empty()) return std::optional<std::string>();
  return rows.front().optional_text("started_at").value_or(std::nullopt);
}

// Stores the start of the run when it is given: a run from 10:00:00 to 10:20:00 records 10:00:00,
// so a change made at 10:10:00 counts as later than the last sync. Without a start time the
// current time is used.
constexpr std::string_view kMarkComplete =
    "UPDATE connectors SET sync_status = 'COMPLETE', last_full_sync_at = COALESCE(?2, datetime('now')), "
    "last_sync_error = NULL, retry_count = 0, next_retry_at = NULL, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ?1";
Status mark_connector_complete(const db::DbPool& pool, std::string_view id,
                               const std::optional<std::string>& started_at) {
  return execute(pool, kMarkComplete, id, started_at);
}

// The right-hand side reads the old count, so 0 becomes 1. With a backoff of 300, a row marked at
// 12:00:00 is due from 12:05:00.
constexpr std::string_view kMarkIncomplete =
    "UPDATE connectors SET sync_status = 'INCOMPLETE', last_sync_error = ?1, retry_count = retry_count + 1, "
    "next_retry_at = datetime('now', ?2), updated_at = CURRENT_TIMESTAMP WHERE id = ?3";
Result<ConnectorStatusUpdate> mark_connector_incomplete(const db::DbPool& pool, std::string_view id,
                                                        std::string_view error, std::int64_t backoff_seconds) {
  // A fixed modifier form made from a number: "+300 seconds".
  const std::string modifier = fmt::format("+{} seconds", backoff_seconds);
  // The values follow the statement's numbering, with the id last, not the order of the function's
  // parameters. Swapping the error and the id would still compile, but the update would look for
  // the wrong row.
  KESTRO_TRY_STATUS(execute(pool, kMarkIncomplete, error, modifier, id));
  return ConnectorStatusUpdate{.id = std::string(id), .sync_status = std::string(kIncomplete)};
}

// Clearing the retry time takes the row out of the due-retry list, so no automatic retry is
// offered. The retry count is kept.
constexpr std::string_view kMarkFailed =
    "UPDATE connectors SET sync_status = 'FAILED', last_sync_error = ?1, next_retry_at = NULL, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?2";
Status mark_connector_failed(const db::DbPool& pool, std::string_view id, std::string_view error) {
  return execute(pool, kMarkFailed, error, id);
}

constexpr std::string_view kSetRootPath =
    "UPDATE connectors SET root_path = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1";
// Works on the caller's connection, so it can take part in a transaction already open there.
Status set_connector_root_path(db::Connection& connection, std::string_view id, std::string_view root_path) {
  KESTRO_TRY_STATUS(connection.execute(kSetRootPath, id, root_path));
  return ok();
}

}  // namespace kestro::connectors
