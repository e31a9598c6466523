// The crash relay: once per start, every crash record in the crash folder
// is handed to the backend companion's crash-relay endpoint, but only when
// the setting kCrashReportingKey reads exactly "true"; either way the
// record is deleted after that one attempt, whatever the answer. Files of
// any other extension (also ".JSON") are left alone.
//
// Blocking (the folder, the configuration store, one request at a time with
// a 5 s time-out): runs on the runtime's blocking pool. Nothing is logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "shell/app_handle.h"

namespace kestro::crash_report {

inline constexpr std::string_view kCrashReportingKey = "telemetry:crash_reporting_enabled";
inline constexpr std::string_view kCrashRelayPath = "/api/system/crash-relay";
inline constexpr Duration kCrashRelayTimeout = std::chrono::seconds(5);

struct RelayOptions {
  // crash_dir() when empty.
  std::filesystem::path dir{};
  // Runs the request time-out; the process's real scheduler when null.
  Scheduler* scheduler = nullptr;
};

// Visits the crash folder once, as described above. Returns when done.
void relay_crash_reports(const shell::AppHandle& app, const db::DbPool& pool, platform::CredentialStore& store,
                         const RelayOptions& options = {});

// The start-up step: relay_crash_reports on the blocking pool with the pool
// and the credential store of the managed state (nothing when either is
// missing).
void start_crash_relay(const shell::AppHandle& app);

}  // namespace kestro::crash_report
