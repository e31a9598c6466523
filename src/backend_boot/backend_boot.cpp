/*
 * Takes the backend from archive to running process on one blocking thread. run_backend_boot goes
 * through its steps in a fixed order (stop the old companion, unpack, make the data folder, gather
 * secrets and settings) and then hands over to supervise, which launches the sidecar and stays
 * with it. A step the boot cannot do without logs its cause, sets the failed status and returns,
 * while an interrupted pause returns with no new status. SetupStatus is shared with the command
 * handlers under its mutex, and retry_backend_setup moves it out of "failed" under that lock
 * before it starts another run.
 */
#include "backend_boot/backend_boot.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "backend/backend_client.h"
#include "backend/local_secret.h"
#include "backend_boot/backend_env.h"
#include "backend_boot/backend_folder.h"
#include "backend_log/backend_log.h"
#include "base/pause.h"
#include "base/progress.h"
#include "companions/companions.h"
#include "db/backend_db_key.h"
#include "db/db_startup.h"
#include "endpoints/endpoints.h"
#include "gpu/gpu.h"
#include "llm/model_manager/model_settings.h"
#include "platform/sidecar.h"

namespace kestro::backend_boot {
namespace fs = std::filesystem;
namespace {

using backend_log::BackendOutputEvent;
using platform::SidecarEvent;

// One boot run's surroundings: where it logs and whom it tells.
class Boot {
 public:
  Boot(shell::AppHandle app, std::shared_ptr<SetupStatus> status) : app_(std::move(app)), status_(std::move(status)) {
    // With no runtime folder the path stays empty, which is why run_backend_boot tests it before
    // it removes the old log.
    if (auto dir = app_.runtime_dir()) log_path_ = *dir / backend_log::kBootLogFileName;
  }
  const fs::path& log_path() const { return log_path_; }
  void log(std::string_view line) const { backend_log::append_boot_log(log_path_, line); }
  void status(std::string_view phase, std::string_view detail) const {
    emit_setup_status(app_, *status_, phase, detail);
  }
  // The run ends here: nothing may change the status after this.
  void failed(std::string_view detail) const { status(kPhaseFailed, detail); }

 private:
  shell::AppHandle app_;
  std::shared_ptr<SetupStatus> status_;
  fs::path log_path_;
};

// A folder that already exists is no error. A real failure is dropped here, and the boot goes on
// to whatever first needs the folder.
void create_folders(const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
}

// The database keys of the backend's store, each with its boot log line
// when it cannot be passed.
struct DbKeys {
  std::optional<std::string> current;
  std::optional<std::string> retired;
};

// The retired key comes first. If it cannot be stored, both keys stay empty and no current key is
// asked for, so the backend is not given a new key while its store still depends on .db_key.
DbKeys backend_db_keys(const shell::AppHandle& app, const Boot& boot, const fs::path& data_dir) {
  DbKeys keys;
  auto store = db::shared_credential_store(app);
  // A store that cannot be had becomes a failed `retired`, so one early return covers both
  // failures and `**store` below is reached only with a store in hand.
  Result<std::optional<std::string>> retired = store ? db::store_retired_backend_db_key(**store, data_dir)
                                                     : Result<std::optional<std::string>>(fail(store.error()));
  if (!retired) {
    boot.log(fmt::format("[Backend] old .db_key not kept in the keychain ({}): staying on .db_key",
                         retired.error().message));
    return keys;
  }
  keys.retired = std::move(*retired);
  // A failure here leaves only `current` empty: a retired key found above is still passed on.
  if (auto current = db::get_or_create_backend_db_key(**store, data_dir)) {
    keys.current = std::move(*current);
  } else {
    boot.log(fmt::format("[Backend] local.db key not passed: {}", current.error().message));
  }
  return keys;
}

// Waits for the companion's next event and turns it into the log's form, putting a line end after
// each output line. Nothing is returned once the channel has no more events.
std::optional<BackendOutputEvent> next_output(const Channel<SidecarEvent>& events) {
  auto event = events.receive();
  if (!event) return std::nullopt;
  switch (event->kind) {
    case SidecarEvent::Kind::kStdout:
      return BackendOutputEvent::stdout_line(std::move(event->data) + "\n");
    case SidecarEvent::Kind::kStderr:
      return BackendOutputEvent::stderr_line(std::move(event->data) + "\n");
    case SidecarEvent::Kind::kError:
      return BackendOutputEvent::error(std::move(event->data));
    case SidecarEvent::Kind::kTerminated: {
      const auto& s = event->status;
      // Code and signal are widened separately and each may be absent: a plain exit(0) carries
      // code 0, which the backend log shows as Some(0).
      return BackendOutputEvent::terminated(s.code ? std::optional<std::int64_t>(*s.code) : std::nullopt,
                                            s.signal ? std::optional<std::int64_t>(*s.signal) : std::nullopt);
    }
  }
  return std::nullopt;
}

// The launch loop: at most kMaxLaunches launches, kRestartPause apart.
void supervise(const shell::AppHandle& app, const Boot& boot, const fs::path& data_dir, const fs::path& entry,
               const BackendEnv& env, const fs::path& backend_log_path) {
  // The loop has no condition of its own and ends only by a return. `launches` counts processes
  // that did start, since a failed spawn ends the run without another try.
  for (int launches = 0;;) {
    // The program is ending: the boot ends with it.
    if (companions::companion_starts_closed(app)) return;
    auto command = platform::find_sidecar(platform::kBackendSidecar);
    if (!command) {
      boot.log(fmt::format("[Backend] sidecar setup failed: {}", command.error().message));
      return boot.failed(kFailRuntimeMissing);
    }
    command->current_dir(data_dir).arg(path_text(entry));
    // Names are removed before the others are set, and env.set is applied in its own order, which
    // the backend sees after the variables it inherits.
    for (const std::string& name : env.unset) command->unset_env(name);
    for (const auto& [name, value] : env.set) command->env(name, value);
    {
      auto started = companions::start_companion(app, companions::kBackendImage, *command);
      if (!started) {
        boot.log(fmt::format("[Backend] sidecar spawn failed: {}", started.error().message));
        return boot.failed(kFailStart);
      }
      ++launches;
      boot.log(fmt::format("[Backend] sidecar spawned (attempt {})", launches));
      boot.status(kPhaseStarting, kDetailStarting);
      const Channel<SidecarEvent>& events = started->events;
      const int pid = started->child.pid();
      bool listening = false;
      // The companion prints once it listens: from then on (checked at each
      // line until it holds) the requests that carry the local secret may go
      // to its port, and to no one else's.
      const auto output = [&] {
        // The event is taken before the check and handed on after it, so a line is in the backend
        // log only once the check has run for it. `listening` belongs to this launch: a restarted
        // process has to pass the check again under its new pid.
        auto event = next_output(events);
        if (!listening && event && backend::check_backend_listener(pid)) {
          listening = true;
          backend::expect_backend_listener(app, pid);
          boot.log("[Backend] sidecar listening");
          // The companion answers from now on: the window's "Starting
          // services…" ends here, not at the spawn.
          boot.status(kPhaseReady, kDetailReady);
        }
        return event;
      };
      // Holds this thread while the companion runs. The lambda refers to locals of this block, so
      // it must not be kept beyond the call.
      backend_log::pump_backend_output(output, backend_log_path, boot.log_path());
      // The pid is withdrawn before the restart pause, so a process that has ended is not left
      // standing as the one that may receive the secret.
      backend::expect_backend_listener(app, 0);
      boot.log("[Backend] sidecar exited");
    }  // the child's handle goes; the process is already collected
    // Tested after the exit and before the pause: with a limit of 10, exits 1 to 9 lead to a pause
    // and a restart, and the tenth fails the run at once.
    if (launches == kMaxLaunches) {
      boot.log(fmt::format("[Backend] giving up after {} restarts", kMaxLaunches));
      return boot.failed(kFailKeepsStopping);
    }
    // The process is ending: the boot ends with it.
    if (!pause_blocking(app.runtime(), kRestartPause)) return;
    boot.status(kPhaseStarting, kDetailRestarting);
  }
}

}  // namespace

fs::path backend_archive_path(const fs::path& resource_dir) { return resource_dir / "resources" / kBackendArchiveName; }

void run_backend_boot(const shell::AppHandle& app, std::shared_ptr<SetupStatus> status, bool fresh) {
  const Boot boot(app, std::move(status));
  // This has to come before the first log call, or the new run would delete its own opening line.
  if (fresh && !boot.log_path().empty()) {
    std::error_code ignored;
    fs::remove(boot.log_path(), ignored);
  }
  boot.log(fresh ? "[Backend] boot thread entered" : "[Backend] boot thread entered (Retry)");
  boot.status(kPhasePreparing, kDetailPreparingBackend);

  auto app_data = app.app_data_dir();
  if (!app_data) {
    boot.log(fmt::format("[Backend] no app-data dir: {}", app_data.error().message));
    return boot.failed(kFailNoAppData);
  }
  // Also creates the app-data folder itself, as the parent of the logs folder.
  create_folders(*app_data / kLogsDirName);
  auto resources = app.resource_dir();
  if (!resources) {
    boot.log(fmt::format("[Backend] no resource dir: {}", resources.error().message));
    return boot.failed(kFailNoResources);
  }
  const fs::path zip = backend_archive_path(*resources);
  std::error_code ec;
  // The answer only feeds the log line. A missing archive is reported by prepare_backend_folder
  // below, as a failed unpacking.
  const bool exists = fs::exists(fs::status(zip, ec));
  boot.log(fmt::format("[Backend] zip = {} (exists: {})", path_text(zip), exists));

  // Only a backend a run of this program started (this one, or one that
  // crashed and left it running) is stopped.
  companions::stop_companions(app, companions::kBackendImage, /*wait=*/true);
  // The runtime is stopping, so the run ends without a failed status.
  if (!pause_blocking(app.runtime(), kOldBackendStopPause)) return;
  boot.status(kPhasePreparing, kDetailUnpacking);

  auto folder = prepare_backend_folder(zip, *app_data);
  if (!folder) {
    boot.log(fmt::format("[Backend] extract failed: {} (zip={})", folder.error().message, path_text(zip)));
    return boot.failed(kFailUnpack);
  }
  // Older extractions are removed only once the new folder is complete, and that folder is named
  // so that it is kept.
  if (folder->extracted) {
    progress::line(backend_log::kBackendProgressTarget,
                   fmt::format("[Backend] extracted backend.zip \xE2\x86\x92 {}", path_text(folder->dir)));
    remove_old_backend_extractions(*app_data, folder->dir);
  }
  boot.log(fmt::format("[Backend] using backend at {}", path_text(folder->dir)));
  const fs::path entry = folder->dir / kEntryScript;

  const fs::path data_dir = *app_data / db::kBackendDataDirName;
  // The folder must exist before the secrets are loaded from it, and it is also the sidecar's
  // working folder.
  create_folders(data_dir);
  BackendEnvInput input;
  input.jwt_secret = load_or_make_jwt_secret(data_dir);
  DbKeys keys = backend_db_keys(app, boot, data_dir);
  input.db_key = std::move(keys.current);
  input.retired_db_key = std::move(keys.retired);
  input.chat_model = endpoints::backend_chat_model(llm::resolve_active_chat_model(app), gpu::total_ram_mb());
  boot.log(fmt::format("[Backend] chat model for AI features: {}", input.chat_model));
  input.data_dir = data_dir;
  input.migrations_dir = folder->dir / kMigrationsDirName;
  // The same text that the get_local_secret command replies, made now if nothing has asked for it
  // yet.
  input.local_secret = *backend::local_secret(app);
  input.telegram = telegram_settings();

  // The environment is built once, so every relaunch in this run gets the same secrets, keys and
  // chat model.
  supervise(app, boot, data_dir, entry, backend_environment(input),
            *app_data / kLogsDirName / backend_log::kBackendLogFileName);
}

Status start_backend_boot(const shell::AppHandle& app, std::shared_ptr<SetupStatus> status, bool fresh) {
  // A thread of the blocking pool, held for the run's whole life: the
  // runtime's end waits for it, so its pauses never outlive the runtime.
  const bool started = app.runtime().post_blocking(
      [app, status = std::move(status), fresh]() mutable { run_backend_boot(app, std::move(status), fresh); });
  if (!started) return fail("the backend boot could not be started: the runtime is stopping");
  return ok();
}

bool retry_backend_setup(const shell::AppHandle& app, const std::shared_ptr<SetupStatus>& status) {
  {
    // Test and change happen under one lock, so of two retries arriving together only one finds
    // "failed". No event is sent for this change; the new run sends its own "preparing".
    std::lock_guard lock(status->mu);
    if (status->phase != kPhaseFailed) return false;
    status->phase = kPhasePreparing;
    status->detail = kDetailInitial;
  }
  if (start_backend_boot(app, status, /*fresh=*/false)) return true;
  // No boot run is alive to move the status on.
  emit_setup_status(app, *status, kPhaseFailed, kFailStart);
  return false;
}

Status register_backend_boot_commands(shell::CommandRegistry& registry) {
  const auto with_status = [] { return shell::HandlerOptions().state<SetupStatus>("status"); };
  KESTRO_TRY_STATUS(registry.add(
      "get_setup_status",
      [](const shell::CommandCall& call) -> shell::Reply {
        SetupStatus& status = call.state<SetupStatus>();
        json::Object reply;
        // Held while both fields are copied, so the phase and the detail in a reply belong
        // together.
        std::lock_guard lock(status.mu);
        reply.append("phase", json::Value(status.phase));
        reply.append("detail", json::Value(status.detail));
        return json::Value(std::move(reply));
      },
      with_status()));
  return registry.add(
      "retry_backend_setup",
      [](const shell::CommandCall& call) -> shell::Reply {
        return json::Value(retry_backend_setup(call.app(), call.shared_state<SetupStatus>()));
      },
      with_status());
}

}  // namespace kestro::backend_boot
