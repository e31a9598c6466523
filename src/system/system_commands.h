// The workstation commands: its load (get_system_health), whether it can run
// the local assistant (check_system_readiness), the factory reset
// (erase_all_data) and the node reset (reset_node).
//
// Every handler runs on the runtime's blocking pool: they read files, wait
// on the network and on the pool. The two probes never fail and never log;
// the two resets answer null or an error text, and end the program through
// the shell's exit request once the database is closed.
//
// The factory reset leaves the sentinel `.erase_pending` in the application
// data folder: the moment of the request in UTC, RFC 3339 with "+00:00"
// (docs/database.md), which the next start honours before the database
// opens. The node reset forgets the cloud session and deletes kestro.db with
// its "-wal" and "-shm" files: at once when no pool of this process has them
// open, otherwise through the sentinel's remaining-list form and an exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "system/readiness.h"

namespace kestro::system {

inline constexpr std::string_view kSystemCommandsLogTarget = "kestro_desktop::system_commands";
inline constexpr std::string_view kEraseLocalDataPath = "/api/system/erase-local-data";
inline constexpr Duration kEraseRequestTimeout = std::chrono::seconds(5);
inline constexpr Duration kModelListTimeout = std::chrono::seconds(5);
inline constexpr Duration kInferenceHealthTimeout = std::chrono::seconds(3);
inline constexpr std::string_view kKestroModelVar = "KESTRO_MODEL";
inline constexpr std::string_view kAppDataErrPrefix = "APP_DATA_ERR: ";
inline constexpr std::string_view kSentinelErrPrefix = "SENTINEL_ERR: ";
inline constexpr std::string_view kSentinelWrittenLine = "[ERASE] Sentinel written — DB will be wiped on next boot.";

// What the commands read of the machine; the defaults are the machine's own.
struct SystemCommandSeams {
  // The proc file system of the health sample and the installed memory.
  std::filesystem::path proc_root = "/proc";
  DiskSources disks = machine_disks();
  std::function<gpu::AccelProfile()> profile = [] { return gpu::detect_accel_profile(); };
};

// The sentinel's text for the moment `t`: "2026-12-15T20:23:19+00:00", with
// a fraction of 3, 6 or 9 digits only when the nanoseconds are not zero.
std::string erase_sentinel_text(SystemTime t);

// Whether the "models" list of an Ollama model-list body holds an entry whose
// "name" is `tag` byte for byte.
bool model_listed(std::string_view body, std::string_view tag);

// Registers get_system_health, check_system_readiness, erase_all_data and
// reset_node.
Status register_system_commands(shell::CommandRegistry& registry, SystemCommandSeams seams = {});

}  // namespace kestro::system
