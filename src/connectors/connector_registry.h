// The connector registry: the statements on the `connectors` table, one
// function each. The table is the only state; nothing is cached.
//
// Blocking: each call takes a pooled connection for its one statement (no
// transaction of its own). Run it on the blocking pool. Failures carry the
// database error's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors/connector_record.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace kestro::connectors {

// The reply of a reset and of mark_connector_incomplete.
struct ConnectorStatusUpdate {
  std::string id;
  std::string sync_status;
  friend bool operator==(const ConnectorStatusUpdate&, const ConnectorStatusUpdate&) = default;
};

Result<std::optional<ConnectorRecord>> get_connector(const db::DbPool& pool, std::string_view id);
// Newest created first.
Result<std::vector<ConnectorRecord>> list_connectors(const db::DbPool& pool);
// INCOMPLETE or FAILED rows whose retry time has come, most overdue first.
Result<std::vector<ConnectorRecord>> list_connectors_due_retry(const db::DbPool& pool);
Result<std::vector<ConnectorRecord>> list_syncing_connectors(const db::DbPool& pool);

// Stores the five values as given (the credentials text unchanged); the
// other columns take their defaults.
Status insert_connector(const db::DbPool& pool, const CreateConnectorParams& params);
// PENDING, no error, retry 0, no retry time; last_full_sync_at stays.
Result<ConnectorStatusUpdate> reset_connector(const db::DbPool& pool, std::string_view id);
// Whether a row was deleted. The connector's documents stay.
Result<bool> delete_connector(const db::DbPool& pool, std::string_view id);

// The start of a run: SYNCING, no error (retry count and time kept). Gives
// the database's time of this write, read back with it, so the run's
// COMPLETE write can record when the run began; none when no row has the id.
Result<std::optional<std::string>> mark_connector_syncing(const db::DbPool& pool, std::string_view id);
// COMPLETE, retry 0, no error, no retry time; last_full_sync_at becomes
// `started_at` (the database's current time when it is absent).
Status mark_connector_complete(const db::DbPool& pool, std::string_view id,
                               const std::optional<std::string>& started_at);
// INCOMPLETE with `error`, retry count + 1, next retry `backoff_seconds`
// after the database's current time.
Result<ConnectorStatusUpdate> mark_connector_incomplete(const db::DbPool& pool, std::string_view id,
                                                        std::string_view error, std::int64_t backoff_seconds);
// FAILED with `error`, no retry time, retry count kept.
Status mark_connector_failed(const db::DbPool& pool, std::string_view id, std::string_view error);

// The Drive folder a connector syncs, on the caller's connection (inside
// the folder-change transaction).
Status set_connector_root_path(db::Connection& connection, std::string_view id, std::string_view root_path);

}  // namespace kestro::connectors
