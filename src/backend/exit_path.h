// The program's exit: the backend is asked to prepare (its reply, or its
// silence up to a short time-out, is ignored), the companion programs this
// program started are ended at once, and the process ends with exit code 0.
//
// Companions are known only by the process ids this program started them
// with and by their records (companions/companions.h); a process that
// merely carries a companion's name is never touched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "companions/companions.h"
#include "shell/app_handle.h"

namespace kestro::backend {

inline constexpr std::string_view kPrepareExitPath = "/api/system/prepare-exit";
inline constexpr Duration kPrepareExitTimeout = std::chrono::milliseconds(2500);
// The last log lines are written out before the process ends, but a stuck
// disk must not hold the exit.
inline constexpr Duration kExitLogFlushLimit = std::chrono::milliseconds(250);

struct ExitOptions {
  Duration prepare_exit_timeout = kPrepareExitTimeout;
  // Runs the time-out; the process's real scheduler when null.
  Scheduler* scheduler = nullptr;
  Duration log_flush_limit = kExitLogFlushLimit;
  // Whether stop_for_exit waits until the companions are gone (the headless
  // modes, which end normally after it); the window's exit does not wait.
  bool wait_for_companions = false;
  // The code the process ends with (a command may ask for its own).
  int exit_code = 0;
};

// POSTs the prepare-exit request (no body, the local secret in its header)
// and returns once the exchange has ended, failed or timed out. Reports
// nothing: every reply and every failure is ignored.
void post_prepare_exit(const shell::AppHandle& app, const ExitOptions& options = {});

// Ends every companion this program started, and every one an earlier run
// recorded that still runs, image by image in kCompanionImages order, at
// once (SIGKILL). With `wait`, each is gone before the next; without, the
// signals are sent and nothing waits.
void kill_stale_processes(const shell::AppHandle& app, bool wait);

// Ends the process with `code` at once: no destructors, no flushing.
[[noreturn]] void terminate_current_process(int code = 0);

// Appends `if not "!r!"=="<code>" ` for each code, in order.
void append_exit_code_tests(const std::vector<std::int32_t>& codes, std::string& buffer);

// Work a feature hands to the exit (the task queue puts its running rows
// back); the steps run first, in the order added, on the exiting thread.
using ExitStep = std::function<void(const shell::AppHandle&)>;
void add_exit_step(const shell::AppHandle& app, ExitStep step);

// The steps of the exit before the end: the features' exit steps,
// prepare-exit, then the companions
// killed without waiting. Returns, so that a mode with its own end (the
// headless channel) can finish as it does.
void stop_for_exit(const shell::AppHandle& app, const ExitOptions& options = {});

// The whole exit of the window program: stop_for_exit, the log written out
// (at most options.log_flush_limit), then terminate_current_process with
// options.exit_code.
[[noreturn]] void run_exit_path(const shell::AppHandle& app, const ExitOptions& options = {});

}  // namespace kestro::backend
