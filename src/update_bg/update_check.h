// The update cycle (check the endpoint, download, verify and keep the
// package, reporting every step as "update-status"), the background task
// that runs it on a schedule, and the command check_update.
//
// A cycle runs on the blocking pool with the update state's cycle lock held
// from its re-verification to its final status, so cycles of the background
// task and of check_update run one after the other, never at once. No
// failure leaves a cycle: each becomes its final status and a log line
// (target kestro_desktop::update_bg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "update_bg/update_state.h"

namespace kestro::update_bg {

inline constexpr std::string_view kUpdateLogTarget = "kestro_desktop::update_bg";

inline constexpr Duration kFirstCycleDelay = std::chrono::seconds(120);
inline constexpr Duration kFirstCycleAfterFailedInstall = std::chrono::seconds(10);
inline constexpr Duration kCycleInterval = std::chrono::seconds(21600);

// The progress of one download: which whole percentage to report for each
// received piece, at most once per change.
class DownloadProgress {
 public:
  // The percentage to report now, or none. The first piece always reports;
  // with no total (or a total of 0) only that first one does.
  std::optional<std::uint8_t> on_chunk(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint8_t> last_;
};

// One update cycle; blocks (run it on the blocking pool) and needs the
// state's cycle lock held by the caller. Returns the final status, which it
// has also stored and emitted.
UpdateStatus check_and_download_update(const shell::AppHandle& app, UpdateState& state);

// Waits for the cycle lock, runs one cycle on the blocking pool, releases the
// lock and hands the final status to `done` on a task thread.
void run_update_cycle(const shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                      std::function<void(UpdateStatus)> done);

// The start-up step: reads (and deletes) the result file of a failed
// installation, keeps its code in the registered UpdateState and starts the
// background task. Never fails.
void start_background_updater(const shell::AppHandle& app);

// The first cycle after 120 s (10 s after a failed installation), then one
// cycle every 21,600 s after the previous one ended, until the runtime stops.
void run_background_updater(const shell::AppHandle& app, std::optional<std::int32_t> failed_install);

// check_update: one cycle, answered with its final status.
Status register_update_check_commands(shell::CommandRegistry& registry);

}  // namespace kestro::update_bg
