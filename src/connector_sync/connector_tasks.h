// Everything that starts a connector sync run: the scheduler (every six
// hours, counted from the end of the previous pass), the start-up recovery
// of runs an earlier process left SYNCING, and the command
// `connector_sync_now`.
//
// Runs of one connector never overlap in this process: ConnectorSyncState
// holds the ids whose run is under way; sync-now refuses such an id as it
// refuses a row that reads SYNCING, and the scheduler and the recovery pass
// over it.
//
// Passes run on the blocking pool, one connector after another; no thread
// is held while the scheduler waits.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "connector_sync/sync_run.h"
#include "db/pool.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::connector_sync {

inline constexpr auto kSchedulerPeriod = std::chrono::seconds(21600);
inline constexpr std::int64_t kRecoveryBackoffSeconds = 60;
inline constexpr std::string_view kRecoveryError = "crash recovery: was SYNCING on startup";
inline constexpr std::string_view kAlreadySyncing = "ALREADY_SYNCING";

// The sources of the runs and the ids whose run is under way. A managed
// state, made on first use with the built-in sources (tests register theirs
// first). Any thread may call it.
class ConnectorSyncState {
 public:
  explicit ConnectorSyncState(ConnectorSources sources = built_in_connector_sources());

  const ConnectorSources& sources() const { return sources_; }

  // Holds its id in the running set until destroyed.
  class RunClaim {
   public:
    RunClaim(RunClaim&& other) noexcept;
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    RunClaim& operator=(RunClaim&&) = delete;
    ~RunClaim();

   private:
    friend class ConnectorSyncState;
    RunClaim(ConnectorSyncState* state, std::string id) : state_(state), id_(std::move(id)) {}
    ConnectorSyncState* state_;
    std::string id_;
  };
  // None when a run of `id` is already under way.
  std::optional<RunClaim> try_claim(std::string_view id);
  bool running(std::string_view id) const;

 private:
  ConnectorSources sources_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> running_;
};

std::shared_ptr<ConnectorSyncState> connector_sync_state(const shell::AppHandle& app);

// One scheduled pass: the due retries (earliest first), then every PENDING
// or COMPLETE connector (newest first); both lists are read before the
// first run. Blocking.
void run_scheduled_pass(const shell::AppHandle& app, const db::DbPool& pool);

// A pass every kSchedulerPeriod for as long as the runtime runs, the first
// one kSchedulerPeriod from now. Returns at once.
void run_connector_scheduler(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool);

// Once per start: deletes the legacy Drive settings, turns SYNCING rows into
// INCOMPLETE (retry in 60 s), then syncs every PENDING or INCOMPLETE
// connector whatever its retry time. Blocking.
void recover_stale_connectors(const shell::AppHandle& app, const db::DbPool& pool);

// The two start-up steps with the managed pool: the recovery on the
// blocking pool, and the scheduler.
void start_stale_connector_recovery(const shell::AppHandle& app);
void start_connector_scheduler(const shell::AppHandle& app);

// "Connector {id} not found".
std::string connector_not_found_text(std::string_view id);

// The command's body: the run's outcome text as a JSON string.
Result<json::Value> connector_sync_now(const shell::AppHandle& app, const db::DbPool& pool, std::string_view id);

Status register_connector_sync_commands(shell::CommandRegistry& registry);

}  // namespace kestro::connector_sync
