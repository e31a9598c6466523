// One synchronisation run of one connector (`sync_connector`), and the seam
// its sources plug into.
//
// A run marks the row SYNCING, works out since when the source must be read
// again, hands the work to the source of the connector's type, and records
// the outcome in the row: COMPLETE, FAILED for a permanent error, or
// INCOMPLETE with a retry time that grows with earlier failures. A failure
// is also sent to the window as "connector-sync-error", after the row is
// written (also when that write failed).
//
// Blocking: statements on pooled connections and the source's own work run
// on the calling thread. Run it on the blocking pool. Never fails: the
// outcome is its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connectors/connector_record.h"
#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::connector_sync {

inline constexpr std::string_view kSyncLogTarget = "kestro_desktop::connector_sync";

// The outcome texts of a run.
inline constexpr std::string_view kOutcomeComplete = "COMPLETE";
inline constexpr std::string_view kOutcomeIncomplete = "INCOMPLETE";
inline constexpr std::string_view kOutcomeFailed = "FAILED";

// What a source is given for one run.
struct SourceRun {
  const shell::AppHandle& app;
  const db::DbPool& pool;
  const connectors::ConnectorRecord& connector;
  // An RFC 3339 UTC time ending in Z; none reads every file.
  const std::optional<std::string>& modified_since;
};

// A source stores the connector's documents (and sends the start, progress
// and complete events) and answers the number of documents stored, or the
// error text that decides the run's outcome and is shown to the user.
using ConnectorSource = std::function<Result<std::uint64_t>(const SourceRun&)>;

// One source per connector type; an empty one is not available.
struct ConnectorSources {
  ConnectorSource nas_smb;  // a network share
  ConnectorSource gdrive;   // a Google Drive folder (its folder look-up included)
};

// The sources this build has.
ConnectorSources built_in_connector_sources();

// "NOT_AVAILABLE: {type} connectors are not available in this build"
// (a transient error).
std::string source_not_available_text(std::string_view connector_type);

// The modified-since value of a stored last_full_sync_at: the database's
// "YYYY-MM-DD HH:MM:SS" (UTC) or an RFC 3339 time, as YYYY-MM-DDTHH:MM:SSZ
// in UTC without a fraction. A text that is neither gives none and one
// warning line.
std::optional<std::string> drive_modified_since(std::string_view last_full_sync_at);

// A permanent error puts the connector in FAILED until the user acts; any
// other error is retried later.
bool is_permanent_sync_error(std::string_view error);

// The wait before the next retry after a transient failure, from the retry
// count read before the run: 300, 1800, then 3600 seconds.
std::int64_t retry_backoff_seconds(std::int64_t retry_count);

// One run; answers kOutcomeComplete, kOutcomeIncomplete or kOutcomeFailed.
std::string_view sync_connector(const shell::AppHandle& app, const db::DbPool& pool,
                                const connectors::ConnectorRecord& connector, const ConnectorSources& sources);

}  // namespace kestro::connector_sync
