/*
 * Starts companion programs, keeps track of them and ends them. A start spawns the process, hands
 * it to the shared CompanionProcesses and then writes a record on disk; a watcher drops the record
 * when the process has ended. stop_companions works through both halves, memory first and records
 * second. On the exit path close_companion_starts has to come before the stops, or a start running
 * at the same time could add a child after them.
 */
#include "companions/companions.h"

#include <thread>

#include "base/log.h"

namespace kestro::companions {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::companions";

// Present in the managed state when this run may start companions.
struct CompanionStartsAllowed {};

}  // namespace

// The closed_ test and the insertion happen under one lock, so once close() has returned no
// further child can enter the list. A late child is killed here, but collecting it is left to the
// caller's side.
bool CompanionProcesses::add(std::string_view image, platform::ChildProcess child) {
  std::lock_guard lock(mu_);
  if (closed_) {
    (void)child.kill();
    return false;
  }
  // Children that have an exit status are removed whatever their image, so the list is trimmed at
  // each start and not when a process ends.
  std::erase_if(children_, [](const auto& entry) { return entry.second.try_wait().has_value(); });
  children_.emplace_back(std::string(image), std::move(child));
  return true;
}

// Only bars new children; those already kept go on running until stop_companions ends them.
void CompanionProcesses::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool CompanionProcesses::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Returns copies, so a caller can kill and wait for the children without holding the lock and
// blocking other threads.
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

Result<platform::CompanionRecords> companion_records(const shell::AppHandle& app) {
  KESTRO_TRY(auto dir, app.runtime_dir());
  return platform::CompanionRecords(dir / std::string(platform::kCompanionRecordsFolder));
}

Result<platform::StartedSidecar> start_companion(const shell::AppHandle& app, std::string_view image,
                                                 const platform::SidecarCommand& command) {
  auto records = companion_records(app);
  // Shared with the exit callback below, which can run long after this function has returned.
  // Stays null when the runtime folder cannot be had, and the companion then starts without a
  // record.
  std::shared_ptr<platform::CompanionRecords> kept;
  if (records) kept = std::make_shared<platform::CompanionRecords>(std::move(*records));
  KESTRO_TRY(auto started,
             platform::start_sidecar(command, [kept, name = std::string(image)](const platform::ChildProcess& child,
                                                                                const platform::ExitStatus&) {
               if (kept) kept->drop(name, child.pid());
             }));
  // add() has already killed the child when it answers false, so only the error is left to give.
  // This comes before recording, so a refused start writes no record.
  if (!companion_processes(app)->add(image, started.child)) return fail(std::string(kProgramEnding));
  // kept is null only when records holds an error, which makes reading records.error() valid in
  // that branch.
  Status recorded = kept ? kept->add(image, started.child.pid()) : Status(fail(records.error().message));
  // A companion that ended at once cannot be recorded, and needs no record.
  if (!recorded && !started.child.try_wait()) {
    log::warn(kLogTarget, "[companions] {} (pid {}) is not recorded: {}", image, started.child.pid(),
              recorded.error().message);
  }
  return started;
}

Result<platform::ChildProcess> start_detached_companion(const shell::AppHandle& app, std::string_view image,
                                                        const platform::SidecarCommand& command) {
  KESTRO_TRY(auto child, platform::ChildProcess::spawn(
                             command.spawn_options(platform::StdStream::kNull, platform::StdStream::kNull)));
  // No sidecar watcher exists for a process spawned this way, so the killed child has to be
  // collected here.
  if (!companion_processes(app)->add(image, child)) {
    child.wait();
    return fail(std::string(kProgramEnding));
  }
  auto records = companion_records(app);
  Status recorded = records ? records->add(image, child.pid()) : Status(fail(records.error().message));
  if (!recorded && !child.try_wait()) {
    log::warn(kLogTarget, "[companions] {} (pid {}) is not recorded: {}", image, child.pid(), recorded.error().message);
  }
  // Collects the process when it ends, then drops its record.
  std::thread([child, records = std::move(records), name = std::string(image)] {
    // Blocks for the whole life of the process, which is why it has a thread of its own. The
    // record goes only after the wait, so it stays on disk while the process runs.
    child.wait();
    if (records) records->drop(name, child.pid());
  }).detach();
  return child;
}

void stop_companions(const shell::AppHandle& app, std::string_view image, bool wait) {
  // Uses get and not get_or_create: if nothing was ever started there is no list to make, but the
  // records are still worked through.
  if (auto ours = app.state().get<CompanionProcesses>()) {
    for (const auto& child : ours->children(image)) {
      (void)child.kill();
      // Waiting happens inside the loop, so with wait set the next child is killed only after the
      // previous one is gone.
      if (wait) child.wait();
    }
  }
  if (auto records = companion_records(app)) {
    for (int pid : records->stop_matching(image, wait)) {
      log::info(kLogTarget, "[companions] stopped {} (pid {}) left by an earlier run", image, pid);
    }
  }
}

void pump_companion_output(Channel<platform::SidecarEvent> events, OutputHandlers handlers) {
  std::thread([events = std::move(events), handlers = std::move(handlers)] {
    using Kind = platform::SidecarEvent::Kind;
    // Ends without on_exit when the channel closes before a kTerminated event arrives.
    while (auto event = events.receive()) {
      switch (event->kind) {
        case Kind::kStdout:
        case Kind::kStderr:
          handlers.on_line(event->data);
          break;
        case Kind::kError:
          break;
        case Kind::kTerminated: {
          const auto& code = event->status.code;
          // The code is empty when a signal ended the process; exit code 1 becomes "Some(1)".
          handlers.on_exit(code ? "Some(" + std::to_string(*code) + ")" : std::string("None"));
          return;
        }
      }
    }
  }).detach();
}

// Makes the state if need be, so that the closing holds even when no companion was started before
// it.
void close_companion_starts(const shell::AppHandle& app) { companion_processes(app)->close(); }

bool companion_starts_closed(const shell::AppHandle& app) {
  auto ours = app.state().get<CompanionProcesses>();
  return ours && ours->closed();
}

// The mere presence of the empty type in the managed state is the answer; the start functions
// above do not ask for it themselves.
void allow_companion_starts(const shell::AppHandle& app) { app.state().get_or_create<CompanionStartsAllowed>(); }

bool companion_starts_allowed(const shell::AppHandle& app) {
  return app.state().get<CompanionStartsAllowed>() != nullptr;
}

}  // namespace kestro::companions
