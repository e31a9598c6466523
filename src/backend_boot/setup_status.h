// SetupStatus: how far the backend's start has come, for the user interface.
// A managed state shared by the backend boot and the setup commands; the
// "setup-status" event carries every change to the window (or the headless
// channel's sink).
//
// Any thread may call; the lock is held only to replace the two texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace kestro::backend_boot {

inline constexpr std::string_view kSetupStatusEvent = "setup-status";

inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseReady = "ready";

inline constexpr std::string_view kDetailInitial = "Preparing\xE2\x80\xA6";
inline constexpr std::string_view kDetailPreparingBackend = "Preparing backend\xE2\x80\xA6";
inline constexpr std::string_view kDetailUnpacking = "Unpacking KESTRO\xE2\x80\xA6";
inline constexpr std::string_view kDetailStarting = "Starting services\xE2\x80\xA6";
inline constexpr std::string_view kDetailRestarting = "Restarting backend\xE2\x80\xA6";
inline constexpr std::string_view kDetailReady = "Services are running.";
inline constexpr std::string_view kFailNoAppData = "Could not resolve the app data folder.";
inline constexpr std::string_view kFailNoResources = "Could not resolve the app resource folder.";
inline constexpr std::string_view kFailUnpack = "Could not unpack the backend.";
inline constexpr std::string_view kFailRuntimeMissing = "Backend runtime is missing.";
inline constexpr std::string_view kFailStart = "Backend could not start.";
inline constexpr std::string_view kFailKeepsStopping = "The backend keeps stopping.";

struct SetupStatus {
  std::mutex mu;
  std::string phase{kPhasePreparing};
  std::string detail{kDetailInitial};
};

// The application's SetupStatus, made ("preparing" / "Preparing…") on first
// use.
std::shared_ptr<SetupStatus> setup_status(const shell::AppHandle& app);

// Stores both texts, then emits "setup-status" {"phase","detail"}.
void emit_setup_status(const shell::AppHandle& app, SetupStatus& status, std::string_view phase,
                       std::string_view detail);

}  // namespace kestro::backend_boot
