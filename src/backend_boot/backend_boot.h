// The backend companion's boot and supervision: one plain thread per boot
// run unpacks backend.zip (when its digest is new or its folder incomplete),
// prepares the backend's data folder and secrets, starts the sidecar
// "kestro-backend" with them and pipes its output into the backend log,
// starting it again 3 s after it stops, ten launches at most. Its progress
// goes to SetupStatus and the "setup-status" event, and line by line to the
// boot log "kestro-backend-boot.log" in the private runtime folder (also
// printed as progress lines).
//
// A "failed" status is always a boot run's last act: the retry command
// starts a new run only from "failed", so two runs never live side by side.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "backend_boot/setup_status.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::backend_boot {

inline constexpr auto kOldBackendStopPause = std::chrono::milliseconds(400);
inline constexpr auto kRestartPause = std::chrono::seconds(3);
inline constexpr int kMaxLaunches = 10;
inline constexpr std::string_view kLogsDirName = "logs";

// The archive the boot unpacks: "backend.zip" in the "resources" folder of
// the program's resource folder.
std::filesystem::path backend_archive_path(const std::filesystem::path& resource_dir);

// One boot run, on the calling thread (the boot thread); returns when the
// boot failed, supervision gave up, the runtime stops or the program's exit
// path has closed companion starts. `fresh` is a
// start-up's first run: it begins a new boot log; a retry (false) continues
// the old one.
void run_backend_boot(const shell::AppHandle& app, std::shared_ptr<SetupStatus> status, bool fresh);

// Starts run_backend_boot on a thread of the runtime's blocking pool, which
// it holds until the run ends; nothing waits for it but the runtime's end
// (after the exit path has stopped the backend). Fails only when the
// runtime is already stopping.
Status start_backend_boot(const shell::AppHandle& app, std::shared_ptr<SetupStatus> status, bool fresh);

// From "failed" only: sets "preparing" / "Preparing…" and starts a retry run.
// False, changing nothing, in any other phase; false with the status back at
// "failed" / "Backend could not start." when the run cannot be started.
bool retry_backend_setup(const shell::AppHandle& app, const std::shared_ptr<SetupStatus>& status);

// get_setup_status and retry_backend_setup.
Status register_backend_boot_commands(shell::CommandRegistry& registry);

}  // namespace kestro::backend_boot
