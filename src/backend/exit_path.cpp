#include "backend/exit_path.h"

#include <unistd.h>

#include <cstdlib>

#include "backend/backend_client.h"
#include "base/log.h"

namespace kestro::backend {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::main";

}  // namespace

void CompanionProcesses::add(std::string_view image, platform::ChildProcess child) {
  std::lock_guard lock(mu_);
  std::erase_if(children_, [](const auto& entry) { return entry.second.try_wait().has_value(); });
  children_.emplace_back(std::string(image), std::move(child));
}

std::vector<platform::ChildProcess> CompanionProcesses::children(std::string_view image) const {
  std::lock_guard lock(mu_);
  std::vector<platform::ChildProcess> out;
  for (const auto& [name, child] : children_) {
    if (name == image) out.push_back(child);
  }
  return out;
}

std::shared_ptr<CompanionProcesses> companion_processes(const shell::AppHandle& app) {
  return app.state().get_or_create<CompanionProcesses>();
}

void post_prepare_exit(const shell::AppHandle& app, const ExitOptions& options) {
  BackendCall call{.method = "POST", .path = std::string(kPrepareExitPath), .timeout = options.prepare_exit_timeout};
  // The reply and every failure alike are of no use to an ending program.
  (void)fetch_backend(app, call, BackendClientOptions{.scheduler = options.scheduler});
}

void kill_stale_processes(const shell::AppHandle& app, bool wait) {
  auto companions = app.state().get<CompanionProcesses>();
  if (!companions) return;
  for (std::string_view image : kCompanionImages) {
    for (const auto& child : companions->children(image)) {
      (void)child.kill();
      if (wait) child.wait();
    }
  }
}

void terminate_current_process() {
  ::_exit(0);
  std::abort();  // not reached: _exit does not return
}

void append_exit_code_tests(const std::vector<std::int32_t>& codes, std::string& buffer) {
  for (std::int32_t code : codes) {
    buffer += R"(if not "!r!"==")";
    buffer += std::to_string(code);
    buffer += "\" ";
  }
}

void stop_for_exit(const shell::AppHandle& app, const ExitOptions& options) {
  log::info(kLogTarget, "[main] exit: asking the backend to prepare, then stopping the companion programs");
  post_prepare_exit(app, options);
  kill_stale_processes(app, /*wait=*/false);
}

void run_exit_path(const shell::AppHandle& app, const ExitOptions& options) {
  stop_for_exit(app, options);
  log::info(kLogTarget, "[main] exiting with code 0");
  log::flush(options.log_flush_limit);
  terminate_current_process();
}

}  // namespace kestro::backend
