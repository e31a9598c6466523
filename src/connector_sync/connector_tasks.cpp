/*
 * Decides when connector syncs run and keeps two runs of one connector apart inside this process.
 * Scheduled passes, start-up recovery and the sync-now command all end in sync_connector, and each
 * first takes a RunClaim on the id from the shared ConnectorSyncState. The claim enters the id in
 * a mutex-guarded set and its destructor removes it, so it has to live as long as the run. The
 * scheduler is a chain: a pause posts a blocking job, which runs one pass and then sets the next
 * pause.
 */
#include "connector_sync/connector_tasks.h"

#include <array>
#include <vector>

#include "base/log.h"
#include "base/pause.h"
#include "config/config_table.h"
#include "connectors/connector_registry.h"

namespace kestro::connector_sync {
namespace {

using connectors::ConnectorRecord;
using connectors::ConnectorSyncStatus;

constexpr std::string_view kGdriveLogTarget = "kestro_desktop::connector_gdrive";
constexpr std::array<std::string_view, 3> kLegacyDriveKeys = {"gdrive_client_id", "gdrive_client_secret",
                                                              "gdrive_connected_email"};

bool has_status(const ConnectorRecord& record, ConnectorSyncStatus a, ConnectorSyncStatus b) {
  return record.sync_status == a || record.sync_status == b;
}

// Runs each connector in order, passing over those whose run is under way.
void sync_each(const shell::AppHandle& app, const db::DbPool& pool, ConnectorSyncState& state,
               const std::vector<ConnectorRecord>& connectors) {
  for (const ConnectorRecord& connector : connectors) {
    // The claim lives to the end of the loop body, so it covers the run and is released before the
    // next connector. The run's result is dropped on purpose: one failure does not keep the others
    // from running.
    auto claim = state.try_claim(connector.id);
    if (!claim) continue;
    (void)sync_connector(app, pool, connector, state.sources());
  }
}

// The call to itself is made from a posted job, not from within this call, so the stack does not
// grow from pass to pass. The pool pointer is moved along the chain, which is why the lambdas are
// mutable.
void schedule_next_pass(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool) {
  pause_then(app.runtime(), kSchedulerPeriod, [app, pool = std::move(pool)](Status waited) mutable {
    // A wait that fails ends the chain: no pass runs and no new pause is set.
    if (!waited) return;
    app.runtime().post_blocking([app, pool = std::move(pool)]() mutable {
      run_scheduled_pass(app, *pool);
      // Counted from the end of this pass.
      schedule_next_pass(app, std::move(pool));
    });
  });
}

}  // namespace

ConnectorSyncState::ConnectorSyncState(ConnectorSources sources) : sources_(std::move(sources)) {}

// Emptying the source's state pointer makes its destructor do nothing. Otherwise the moved-from
// claim, as left behind when try_claim returns, would remove the id while the run is still under
// way.
ConnectorSyncState::RunClaim::RunClaim(RunClaim&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(std::move(other.id_)) {}

// state_ is a raw pointer, so the ConnectorSyncState must outlive its claims; the callers here
// hold a shared_ptr to it for that time.
ConnectorSyncState::RunClaim::~RunClaim() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->mu_);
  state_->running_.erase(id_);
}

std::optional<ConnectorSyncState::RunClaim> ConnectorSyncState::try_claim(std::string_view id) {
  std::lock_guard lock(mu_);
  // Test and insertion are one step under the lock, so of two threads claiming the same id only
  // one gets a claim.
  if (!running_.emplace(id).second) return std::nullopt;
  return RunClaim(this, std::string(id));
}

// A snapshot: the answer can be out of date once the lock is released. Code that goes on to start
// a run needs try_claim.
bool ConnectorSyncState::running(std::string_view id) const {
  std::lock_guard lock(mu_);
  return running_.find(id) != running_.end();
}

std::shared_ptr<ConnectorSyncState> connector_sync_state(const shell::AppHandle& app) {
  return app.state().get_or_create<ConnectorSyncState>();
}

void run_scheduled_pass(const shell::AppHandle& app, const db::DbPool& pool) {
  auto state = connector_sync_state(app);
  log::info(kSyncLogTarget, "[connector_sync] Scheduled sync pass starting");
  std::vector<ConnectorRecord> kept;
  if (auto all = connectors::list_connectors(pool); all) {
    for (auto& record : *all) {
      // INCOMPLETE rows are left to the retry query below, which respects their retry time; FAILED
      // and SYNCING rows do not enter this list.
      if (has_status(record, ConnectorSyncStatus::kPending, ConnectorSyncStatus::kComplete)) {
        kept.push_back(std::move(record));
      }
    }
  } else {
    log::error(kSyncLogTarget, "[connector_sync] Connector list failed: {}", all.error().message);
  }
  std::vector<ConnectorRecord> due;
  if (auto listed = connectors::list_connectors_due_retry(pool); listed) {
    due = std::move(*listed);
  } else {
    // Either list may fail by itself; the pass still runs the connectors of the other one.
    log::error(kSyncLogTarget, "[connector_sync] Retry queue poll failed: {}", listed.error().message);
  }
  sync_each(app, pool, *state, due);
  sync_each(app, pool, *state, kept);
}

void run_connector_scheduler(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool) {
  schedule_next_pass(app, std::move(pool));
}

void recover_stale_connectors(const shell::AppHandle& app, const db::DbPool& pool) {
  auto state = connector_sync_state(app);
  for (std::string_view key : kLegacyDriveKeys) {
    // A key that cannot be deleted is only logged, so leftover settings do not hold up the
    // recovery.
    if (Status deleted = config::delete_config_row(pool, key); !deleted) {
      log::warn(kGdriveLogTarget, "[gdrive] Could not purge legacy config key {}: {}", key, deleted.error().message);
    }
  }
  if (auto syncing = connectors::list_syncing_connectors(pool); syncing) {
    for (const ConnectorRecord& connector : *syncing) {
      // A run this process has under way is no leftover.
      if (state->running(connector.id)) continue;
      log::warn(kSyncLogTarget, "[connector_sync] Recovering stale SYNCING connector {} on startup", connector.id);
      (void)connectors::mark_connector_incomplete(pool, connector.id, kRecoveryError, kRecoveryBackoffSeconds);
    }
  } else {
    log::error(kSyncLogTarget, "[connector_sync] Stale SYNCING check failed: {}", syncing.error().message);
  }
  // Read after the loop above, so rows it has just turned INCOMPLETE are included and run again in
  // this same call.
  auto all = connectors::list_connectors(pool);
  if (!all) {
    log::error(kSyncLogTarget, "[connector_sync] Cannot list connectors on startup: {}", all.error().message);
    return;
  }
  std::vector<ConnectorRecord> kept;
  for (auto& record : *all) {
    if (has_status(record, ConnectorSyncStatus::kPending, ConnectorSyncStatus::kIncomplete)) {
      kept.push_back(std::move(record));
    }
  }
  sync_each(app, pool, *state, kept);
}

void start_stale_connector_recovery(const shell::AppHandle& app) {
  auto pool = app.state().get<db::DbPool>();
  app.runtime().post_blocking([app, pool] { recover_stale_connectors(app, *pool); });
}

void start_connector_scheduler(const shell::AppHandle& app) {
  run_connector_scheduler(app, app.state().get<db::DbPool>());
}

std::string connector_not_found_text(std::string_view id) { return "Connector " + std::string(id) + " not found"; }

Result<json::Value> connector_sync_now(const shell::AppHandle& app, const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(auto record, connectors::get_connector(pool, id));
  if (!record) return fail(connector_not_found_text(id));
  // The row and the claim catch different cases. The row catches a SYNCING status for which this
  // process may hold no claim; the claim below catches a run whose row was reset meanwhile.
  if (record->sync_status == ConnectorSyncStatus::kSyncing) return fail(std::string(kAlreadySyncing));
  // Declared before the claim and therefore destroyed after it, so the claim can still remove its
  // id.
  auto state = connector_sync_state(app);
  auto claim = state->try_claim(id);
  if (!claim) return fail(std::string(kAlreadySyncing));
  return json::Value(sync_connector(app, pool, *record, state->sources()));
}

Status register_connector_sync_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "connector_sync_now",
      [](const shell::CommandCall& c) -> shell::Reply {
        return connector_sync_now(c.app(), c.state<db::DbPool>(), c.text("id"));
      },
      shell::HandlerOptions().state<db::DbPool>("db").run_blocking());
}

}  // namespace kestro::connector_sync
