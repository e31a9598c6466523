// The vault pulse: one background job for the life of the process. Every
// 60 seconds it soft-deletes the live documents whose files have gone,
// tells the window how many live documents the vault holds and their bytes
// ("vault-pulse"), and once per local calendar day sweeps old rows out of
// the database (finished traces past their retention, expired web-search
// cache rows, all but the newest 50 chat summaries).
//
// Timing: the first pass runs at once; later passes are due every period
// after the first. A pass that overruns is followed at once by the passes
// it made late, one after another; two passes never run at the same time.
// Passes run on the runtime's blocking pool (statements and stat()); the
// waits between them run on the runtime's scheduler, so tests drive them
// with a manual clock. The job ends only when the runtime stops. No
// failure stops it. While the pool's file is damaged (db/vault_damage.h) a
// pass reads, writes and sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::pulse_controller {

inline constexpr std::string_view kPulseTarget = "kestro_desktop::pulse_controller";
inline constexpr std::string_view kPulseEvent = "vault-pulse";
inline constexpr auto kPulsePeriod = std::chrono::seconds(60);
inline constexpr std::string_view kSweepDayKey = "last_retention_sweep_day";
inline constexpr std::int64_t kDefaultTraceRetentionDays = 30;

// A managed state that tests put in place.
struct PulseOptions {
  // The existence test of a stored path (vault::path_present when unset).
  std::function<bool(const std::string&)> path_present;
  // Called after every pass.
  std::function<void()> pass_ended;
};

// One pass: ghost reconciliation, usage, the event and the daily sweep.
// Blocking.
void run_pulse_pass(const shell::AppHandle& app, const db::DbPool& pool);

// Starts the pulse on `app`'s runtime; returns at once.
void run_pulse(const shell::AppHandle& app, db::DbPool pool);

}  // namespace kestro::pulse_controller
