/*
 * Takes one connector from the SYNCING write to an outcome text. The stored time of the last full
 * sync becomes the source's lower bound, the connector's type picks the source, and on failure the
 * source's error text alone decides between FAILED and INCOMPLETE. A failed write of the start
 * ends the run before a source is called; a failed write after that is logged and leaves the
 * answer as it was, so the row and the answer can differ. No state is held here between runs: the
 * retry count and last sync time come in with the connector record.
 */
#include "connector_sync/sync_run.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "connector_nas/nas_source.h"
#include "connector_sync/drive_folder.h"
#include "connectors/connector_commands.h"
#include "connectors/connector_registry.h"
#include "connectors/sync_events.h"
#include "connectors/sync_times.h"

namespace kestro::connector_sync {
namespace {

// Compared with the whole error text, so a code followed by detail, such as "INVALID_CREDENTIALS:
// no NAS credentials stored", is retried instead of stopping the connector.
constexpr std::array<std::string_view, 4> kPermanentCodes = {"SMB_AUTH_FAILED", "GDRIVE_AUTH_EXPIRED",
                                                             "SMB_SHARE_NOT_FOUND", "INVALID_CREDENTIALS"};
// Matched at the start of the text, since the words after it vary, as in "SMB auth failed for user
// u".
constexpr std::string_view kSmbAuthPrefix = "SMB auth failed";
// This phrase and the next are looked for anywhere in the text; upper and lower case must match.
constexpr std::string_view kAuthRevoked = "auth revoked";
constexpr std::string_view kUnauthorized = "UNAUTHORIZED";

using Seconds = std::chrono::sys_seconds;

std::string modified_since_text(Seconds time) {
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970. For
  // 2024-03-05 10:20:30 the remainder is 37230 seconds, which splits into 10, 20 and 30.
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(time - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

Result<std::uint64_t> run_source(const ConnectorSource& source, const SourceRun& run) {
  // Calling an empty std::function throws, so an absent source is turned into an error text here
  // and takes the normal failure path.
  if (!source) return fail(source_not_available_text(run.connector.connector_type));
  return source(run);
}

// The source of the connector's type, compared byte for byte.
Result<std::uint64_t> dispatch(const ConnectorSources& sources, const SourceRun& run) {
  const std::string& type = run.connector.connector_type;
  if (type == connectors::kNasSmbType) return run_source(sources.nas_smb, run);
  if (type == connectors::kGdriveType) return run_source(sources.gdrive, run);
  // This text matches no whole code and does not start with the SMB prefix, so a type such as
  // "nas-smb" leads to a retry.
  return fail("INVALID_CONNECTOR_TYPE: " + connectors::unknown_connector_type_text(type));
}

// Writes the failure to the row, then sends the event whether or not that write worked. The
// outcome follows the error class, not the success of the write. The returned view points at a
// constant and outlives the call.
std::string_view record_failure(const shell::AppHandle& app, const db::DbPool& pool,
                                const connectors::ConnectorRecord& connector, const std::string& error) {
  const std::string& id = connector.id;
  std::string_view outcome;
  if (is_permanent_sync_error(error)) {
    log::warn(kSyncLogTarget, "[connector_sync] Permanent error for {}: {}", id, error);
    if (Status marked = connectors::mark_connector_failed(pool, id, error); !marked) {
      log::error(kSyncLogTarget, "[connector_sync] Failed to mark {} FAILED: {}", id, marked.error().message);
    }
    outcome = kOutcomeFailed;
  } else {
    // The count is the one in the record passed in, before this failure is added: a record with 0
    // waits 300 seconds and its row then holds 1.
    const std::int64_t backoff = retry_backoff_seconds(connector.retry_count);
    log::warn(kSyncLogTarget, "[connector_sync] Transient error for {} (retry {} → +{}s): {}", id,
              connector.retry_count, backoff, error);
    if (auto marked = connectors::mark_connector_incomplete(pool, id, error, backoff); !marked) {
      log::error(kSyncLogTarget, "[connector_sync] Failed to mark {} INCOMPLETE: {}", id, marked.error().message);
    }
    outcome = kOutcomeIncomplete;
  }
  connectors::emit_connector_sync_error(app, id, error);
  return outcome;
}

}  // namespace

ConnectorSources built_in_connector_sources() {
  return ConnectorSources{.nas_smb =
                              [](const SourceRun& run) {
                                // The share source takes its arguments one by one, so this adapts
                                // the call. It captures nothing; what it needs arrives with the
                                // run.
                                return connector_nas::sync_nas_share(run.app, run.pool, run.connector,
                                                                     run.modified_since);
                              },
                          .gdrive = sync_drive_connector};
}

std::string source_not_available_text(std::string_view connector_type) {
  return fmt::format("NOT_AVAILABLE: {} connectors are not available in this build", connector_type);
}

std::optional<std::string> drive_modified_since(std::string_view last_full_sync_at) {
  auto time = connectors::parse_database_time(last_full_sync_at);
  // Second try, for texts with an offset: 2024-03-05T10:20:30+02:00 becomes 2024-03-05T08:20:30Z.
  if (!time) time = connectors::parse_rfc3339_time(last_full_sync_at);
  if (!time) {
    log::warn(kSyncLogTarget, "[connector_sync] unreadable last_full_sync_at {} — full sync", last_full_sync_at);
    // None means a full read, so an unreadable time costs extra work but skips no changed file.
    return std::nullopt;
  }
  return modified_since_text(*time);
}

bool is_permanent_sync_error(std::string_view error) {
  for (std::string_view code : kPermanentCodes) {
    if (error == code) return true;
  }
  return error.starts_with(kSmbAuthPrefix) || error.find(kAuthRevoked) != std::string_view::npos ||
         error.find(kUnauthorized) != std::string_view::npos;
}

std::int64_t retry_backoff_seconds(std::int64_t retry_count) {
  if (retry_count == 0) return 300;
  if (retry_count == 1) return 1800;
  // Also reached by a negative count, which therefore gets the longest wait.
  return 3600;
}

std::string_view sync_connector(const shell::AppHandle& app, const db::DbPool& pool,
                                const connectors::ConnectorRecord& connector, const ConnectorSources& sources) {
  auto started_at = connectors::mark_connector_syncing(pool, connector.id);
  if (!started_at) {
    log::error(kSyncLogTarget, "[connector_sync] Failed to transition {} to SYNCING: {}", connector.id,
               started_at.error().message);
    // The source has not run and no error event is sent; the log line is the trace of this
    // failure.
    return kOutcomeFailed;
  }
  // A local of its own because SourceRun keeps a reference to it, so it must live until the source
  // returns. It stays empty, without a warning, for a connector that has no last full sync.
  std::optional<std::string> modified_since;
  if (connector.last_full_sync_at) modified_since = drive_modified_since(*connector.last_full_sync_at);

  auto stored = dispatch(sources, SourceRun{app, pool, connector, modified_since});
  if (!stored) return record_failure(app, pool, connector, stored.error().message);
  // The run's start, not its end: a file changed while the source read it
  // is newer than this and is read again by the next run.
  if (Status marked = connectors::mark_connector_complete(pool, connector.id, *started_at); !marked) {
    // The source has already succeeded, so the answer remains COMPLETE even though the row was not
    // updated.
    log::error(kSyncLogTarget, "[connector_sync] Failed to mark {} COMPLETE: {}", connector.id, marked.error().message);
  }
  return kOutcomeComplete;
}

}  // namespace kestro::connector_sync
