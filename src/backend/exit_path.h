// The program's exit: the backend is asked to prepare (its reply, or its
// silence up to a short time-out, is ignored), the companion programs this
// program started are ended at once, and the process ends with exit code 0.
//
// Companions are known only by the process ids this program started them
// with (CompanionProcesses); a process that merely carries a companion's
// name is never touched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_handle.h"
#include "base/clock.h"
#include "platform/process.h"

namespace kestro::backend {

inline constexpr std::string_view kPrepareExitPath = "/api/system/prepare-exit";
inline constexpr Duration kPrepareExitTimeout = std::chrono::milliseconds(2500);
// The last log lines are written out before the process ends, but a stuck
// disk must not hold the exit.
inline constexpr Duration kExitLogFlushLimit = std::chrono::milliseconds(250);

inline constexpr std::string_view kOllamaImage = "ollama";
inline constexpr std::string_view kLlamaServerImage = "llama-server";
inline constexpr std::string_view kBackendImage = "kestro-backend";
// The order in which the companions are stopped.
inline constexpr std::array<std::string_view, 3> kCompanionImages = {kOllamaImage, kLlamaServerImage,
                                                                     kBackendImage};

// The companion processes this program has started, by image name: a
// managed state. Whoever starts a companion adds it here and keeps its own
// copy of the handle to collect it. Any thread may call any member.
class CompanionProcesses {
 public:
  // Keeps `child` as a running `image`. Children that have ended are
  // dropped on the way, so the list stays as long as what runs.
  void add(std::string_view image, platform::ChildProcess child);
  // The kept children of `image`, oldest first.
  std::vector<platform::ChildProcess> children(std::string_view image) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, platform::ChildProcess>> children_;
};

// The application's CompanionProcesses, made on first use.
std::shared_ptr<CompanionProcesses> companion_processes(const shell::AppHandle& app);

struct ExitOptions {
  Duration prepare_exit_timeout = kPrepareExitTimeout;
  // Runs the time-out; the process's real scheduler when null.
  Scheduler* scheduler = nullptr;
  Duration log_flush_limit = kExitLogFlushLimit;
};

// POSTs the prepare-exit request (no body, the local secret in its header)
// and returns once the exchange has ended, failed or timed out. Reports
// nothing: every reply and every failure is ignored.
void post_prepare_exit(const shell::AppHandle& app, const ExitOptions& options = {});

// Ends every companion this program started, image by image in
// kCompanionImages order, at once (SIGKILL). With `wait`, each is collected
// before the next; without, the signals are sent and nothing waits.
void kill_stale_processes(const shell::AppHandle& app, bool wait);

// Ends the process with exit code 0 at once: no destructors, no flushing.
[[noreturn]] void terminate_current_process();

// Appends `if not "!r!"=="<code>" ` for each code, in order.
void append_exit_code_tests(const std::vector<std::int32_t>& codes, std::string& buffer);

// The steps of the exit before the end: prepare-exit, then the companions
// killed without waiting. Returns, so that a mode with its own end (the
// headless channel) can finish as it does.
void stop_for_exit(const shell::AppHandle& app, const ExitOptions& options = {});

// The whole exit of the window program: stop_for_exit, the log written out
// (at most options.log_flush_limit), then terminate_current_process.
[[noreturn]] void run_exit_path(const shell::AppHandle& app, const ExitOptions& options = {});

}  // namespace kestro::backend
