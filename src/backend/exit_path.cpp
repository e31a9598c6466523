/*
 * Shuts the program down in a fixed order: registered steps, the prepare-exit request, then the
 * companions. stop_for_exit does this and returns, while run_exit_path calls it, flushes the log
 * and ends the process. The steps sit in managed state behind a mutex; one added after
 * stop_for_exit has taken its copy is not run by that call.
 */
#include "backend/exit_path.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "backend/backend_client.h"
#include "base/log.h"
#include "companions/companions.h"

namespace kestro::backend {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::main";

// The features' exit steps, in the managed state.
struct ExitSteps {
  std::mutex mu;
  std::vector<ExitStep> steps;
};

}  // namespace

void post_prepare_exit(const shell::AppHandle& app, const ExitOptions& options) {
  BackendCall call{.method = "POST", .path = std::string(kPrepareExitPath), .timeout = options.prepare_exit_timeout};
  // The reply and every failure alike are of no use to an ending program.
  (void)fetch_backend(app, call, BackendClientOptions{.scheduler = options.scheduler});
}

void kill_stale_processes(const shell::AppHandle& app, bool wait) {
  for (std::string_view image : companions::kCompanionImages) companions::stop_companions(app, image, wait);
}

void terminate_current_process(int code) {
  ::_exit(code);
  std::abort();  // not reached: _exit does not return
}

void append_exit_code_tests(const std::vector<std::int32_t>& codes, std::string& buffer) {
  for (std::int32_t code : codes) {
    // The codes 0 and 3010 give two tests in a row, so a command appended after them runs only
    // when the value equals neither. The trailing space keeps the parts separate.
    buffer += R"(if not "!r!"==")";
    buffer += std::to_string(code);
    buffer += "\" ";
  }
}

void add_exit_step(const shell::AppHandle& app, ExitStep step) {
  auto steps = app.state().get_or_create<ExitSteps>();
  std::lock_guard lock(steps->mu);
  steps->steps.push_back(std::move(step));
}

void stop_for_exit(const shell::AppHandle& app, const ExitOptions& options) {
  std::vector<ExitStep> steps;
  {
    auto registered = app.state().get_or_create<ExitSteps>();
    std::lock_guard lock(registered->mu);
    // Copied so that the lock is free while the steps run; a step calling add_exit_step would
    // otherwise lock the mutex its own thread holds.
    steps = registered->steps;
  }
  for (const ExitStep& step : steps) step(app);
  log::info(kLogTarget, "[main] exit: asking the backend to prepare, then stopping the companion programs");
  // Nothing restarts a companion once they are being stopped.
  companions::close_companion_starts(app);
  post_prepare_exit(app, options);
  kill_stale_processes(app, options.wait_for_companions);
}

void run_exit_path(const shell::AppHandle& app, const ExitOptions& options) {
  stop_for_exit(app, options);
  log::info(kLogTarget, "[main] exiting with code {}", options.exit_code);
  // Has to come before the termination, which skips destructors and would lose lines not yet
  // written.
  log::flush(options.log_flush_limit);
  terminate_current_process(options.exit_code);
}

}  // namespace kestro::backend
