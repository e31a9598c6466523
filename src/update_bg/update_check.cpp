/*
 * Runs update cycles, on a timer and on demand, and turns each result into one status. Both ways
 * in go through run_update_cycle, which must hold the cycle lock before check_and_download_update
 * reads the pending update. That function re-verifies the stored package and passes its own copy
 * of the record to check_and_download, which asks the endpoint, downloads and keeps a package. The
 * state's pending record and its status are what one cycle leaves for the next.
 */
#include "update_bg/update_check.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/pause.h"
#include "update_bg/update_cache.h"
#include "updater/updater.h"

namespace kestro::update_bg {
namespace {

constexpr std::string_view kCheckFailedCode = "UPDATE_CHECK_FAILED: ";
constexpr std::string_view kDownloadFailedCode = "UPDATE_DOWNLOAD_FAILED: ";

// The verified stored update's Ready, or the failure.
UpdateStatus ready_or_failed(const std::optional<PendingUpdate>& stored, std::string message) {
  // With 0.1.20 verified and the download of 0.2.0 failing, the result is Ready for 0.1.20 and the
  // message is dropped here. Callers therefore log the error first.
  if (stored) return UpdateReady{stored->version};
  return UpdateFailed{std::move(message)};
}

UpdateStatus check_failed(const std::optional<PendingUpdate>& stored, const std::string& error) {
  log::warn(kUpdateLogTarget, "[update] check failed: {}", error);
  return ready_or_failed(stored, std::string(kCheckFailedCode) + error);
}

// Steps after the re-verification: the check, the download and the keeping.
UpdateStatus check_and_download(const shell::AppHandle& app, UpdateState& state,
                                const std::optional<PendingUpdate>& stored) {
  auto updater = updater::Updater::make(updater::configured_updater(), &app.runtime().scheduler());
  if (!updater) return check_failed(stored, updater.error().message);
  auto release = updater->check();
  if (!release) return check_failed(stored, release.error().message);
  if (!*release) {
    // The record goes before the files, so the state does not name a package that is already
    // deleted.
    set_pending_update(state, std::nullopt);
    if (auto dir = update_cache_dir()) clear_update_cache(*dir);
    return UpdateCurrent{};
  }
  const std::string version = (*release)->version;
  // The stored package passed its hash check at the start of this cycle, so the same version needs
  // no second download.
  if (stored && stored->version == version) return UpdateReady{version};

  // Reports 0 before the request goes out. DownloadProgress knows nothing of this report, so a
  // first piece under 1 % sends 0 again.
  set_update_status(app, UpdateDownloading{version, 0});
  DownloadProgress progress;
  auto bytes = updater->download(**release, [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (auto percent = progress.on_chunk(length, total)) set_update_status(app, UpdateDownloading{version, *percent});
  });
  if (!bytes) {
    log::warn(kUpdateLogTarget, "[update] download of {} failed: {}", version, bytes.error().message);
    return ready_or_failed(stored, std::string(kDownloadFailedCode) + bytes.error().message);
  }
  auto dir = update_cache_dir();
  // A missing cache folder becomes the same kind of failure as a package that could not be kept,
  // so one branch handles both.
  Result<KeptPackage> kept = dir ? store_downloaded_msi(*dir, version, *bytes) : Result<KeptPackage>(fail(dir.error()));
  if (!kept) {
    log::warn(kUpdateLogTarget, "[update] could not keep {}: {}", version, kept.error().message);
    // Unlike a failed download, this does not fall back to the stored update: the record is
    // cleared and the cycle ends Failed even if an older package was verified.
    set_pending_update(state, std::nullopt);
    return UpdateFailed{std::string(kDownloadFailedCode) + kept.error().message};
  }
  log::info(kUpdateLogTarget, "[update] {} downloaded and verified ({} bytes)", version, bytes->size());
  set_pending_update(state, PendingUpdate{version, kept->path, kept->sha256});
  return UpdateReady{version};
}

void background_cycle(const shell::AppHandle& app, Duration wait) {
  pause_then(app.runtime(), wait, [app](Status waited) {
    if (!waited) return;  // the runtime is stopping
    auto state = app.state().get<UpdateState>();
    if (!state) return;
    run_update_cycle(app, state, [app](UpdateStatus status) {
      log::info(kUpdateLogTarget, "[update] background check: {}", update_status_text(status));
      // The next wait is set from the completion, so the interval counts from the end of a cycle
      // and two timed cycles cannot overlap.
      background_cycle(app, kCycleInterval);
    });
  });
}

}  // namespace

std::optional<std::uint8_t> DownloadProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
  received_ += length;
  std::uint8_t percent = 0;
  // Capping at the total keeps the result within 0 to 100: 150 bytes received of 100 give 100. The
  // division rounds down, so 5 of 1000 is 0 and 10 of 1000 is 1.
  if (total && *total != 0) percent = static_cast<std::uint8_t>(std::min(received_, *total) * 100 / *total);
  if (last_ && *last_ == percent) return std::nullopt;
  last_ = percent;
  return percent;
}

UpdateStatus check_and_download_update(const shell::AppHandle& app, UpdateState& state) {
  std::optional<PendingUpdate> stored = get_pending_update(state);
  if (stored && !verify_cached_msi(stored->msi_path, stored->sha256)) stored.reset();
  if (!stored) {
    set_pending_update(state, std::nullopt);
    set_update_status(app, UpdateChecking{});
  }
  UpdateStatus final_status = check_and_download(app, state, stored);
  // Stored while the caller still holds the lock, so the next cycle's statuses come after this
  // one.
  set_update_status(app, final_status);
  return final_status;
}

void run_update_cycle(const shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                      std::function<void(UpdateStatus)> done) {
  Runtime& runtime = app.runtime();
  state->cycle_lock.lock(runtime, [app, state, done = std::move(done)]() mutable {
    const bool posted = app.runtime().spawn_blocking(
        [app, state]() -> Result<UpdateStatus> {
          UpdateStatus status = check_and_download_update(app, *state);
          // Released before `done` runs, so another cycle may already have started when `done`
          // gets this status.
          state->cycle_lock.unlock();
          return status;
        },
        [done = std::move(done)](Result<UpdateStatus> status) {
          if (status) done(std::move(*status));
        });
    // The worker will not run when the post is refused, so the lock is released here; otherwise
    // later cycles would wait on it.
    if (!posted) state->cycle_lock.unlock();
  });
}

void start_background_updater(const shell::AppHandle& app) {
  std::optional<std::int32_t> failed;
  if (auto file = install_result_file()) failed = take_last_install_result(*file);
  if (failed) {
    log::warn(kUpdateLogTarget, "[update] the last update was not installed (msiexec {}); KESTRO was reopened",
              *failed);
    if (auto state = app.state().get<UpdateState>()) state->set_last_install_failure(failed);
  }
  run_background_updater(app, failed);
}

void run_background_updater(const shell::AppHandle& app, std::optional<std::int32_t> failed_install) {
  background_cycle(app, failed_install ? kFirstCycleAfterFailedInstall : kFirstCycleDelay);
}

Status register_update_check_commands(shell::CommandRegistry& registry) {
  return registry.add_async(
      "check_update",
      [](shell::CommandCall call, shell::Completion done) {
        run_update_cycle(call.app(), call.shared_state<UpdateState>(),
                         [done](UpdateStatus status) { done(update_status_value(status)); });
      },
      shell::HandlerOptions().state<UpdateState>("state"));
}

}  // namespace kestro::update_bg
