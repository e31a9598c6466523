// The automated backup: a new local archive in the backups folder of the
// application data folder, named after the UTC time of the clock, then kept
// there, copied into a folder, or uploaded to Google Drive by the target.
// The local archive stays in every case. Nothing prunes old archives.
//
// Blocking: run it on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "backup/backup_archive.h"
#include "backup/backup_target.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro::platform {
class CredentialStore;
}
namespace kestro::shell {
class CommandRegistry;
}

namespace kestro::backup {

inline constexpr std::string_view kBackupsFolder = "backups";

struct BackupEnvironment {
  std::filesystem::path app_data_dir;
  // Writes a consistent copy of the database into a new file (the pool's
  // write_copy).
  std::function<Status(const std::filesystem::path&)> write_snapshot;
  const Clock* clock = nullptr;
  // Where the Drive exchange's time-out runs (the real scheduler when null).
  Scheduler* scheduler = nullptr;
  platform::CredentialStore* store = nullptr;  // read for the Drive target only
  std::function<void(ArchivePhase)> on_phase{};
};

// "kestro_backup_20250314_093005.ktro" for 2025-03-14 09:30:05 UTC.
std::string backup_file_name(SystemTime time);

// Answers the archive's path (Local), the copy's path (Network) or the
// Drive link (GDrive), each also logged.
Result<std::string> perform_automated_backup(const BackupEnvironment& env, const BackupTarget& target);

// perform_automated_backup as a command on the blocking pool, declaring the
// pool and the credential store; the target is checked by the strict reader
// before anything runs.
Status register_backup_commands(shell::CommandRegistry& registry);

}  // namespace kestro::backup
