/*
 * Runs one backup from start to end: perform_automated_backup makes the backups folder, names and
 * builds the archive, then passes it to deliver, which copies or uploads it as the target asks.
 * The clock is read once, so the time in the file name and the time stamped on the entries come
 * from the same moment. Delivery begins only once the archive stands under its final name, so a
 * failed copy or upload still leaves the local one. The registered command runs the same function,
 * with its environment filled from the app's state and runtime.
 */
#include "backup/automated_backup.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "backup/gdrive_upload.h"
#include "base/log.h"
#include "base/utf8.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "shell/dispatch.h"

namespace kestro::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommand = "perform_automated_backup";
constexpr std::string_view kDatabaseFile = "kestro.db";

Result<std::string> deliver(const BackupEnvironment& env, const BackupTarget& target, const fs::path& archive,
                            const std::string& file_name) {
  switch (target.kind) {
    case BackupTarget::Kind::kLocal: {
      std::string path = utf8::to_valid(archive.string());
      log::info(kBackupLogTarget, "[backup] Local backup created: {}", path);
      return path;
    }
    case BackupTarget::Kind::kNetwork: {
      KESTRO_TRY(std::string copy, copy_backup_to_folder(target.folder, archive, file_name));
      log::info(kBackupLogTarget, "[backup] NAS backup copied to: {}", copy);
      return copy;
    }
    case BackupTarget::Kind::kGDrive:
      // Tested only on this branch, so Local and Network backups run without a store; the local
      // archive is already written by now.
      if (env.store == nullptr) return fail(std::string(kNoDriveToken));
      return upload_backup_to_gdrive(*env.store, archive, file_name, env.scheduler);
  }
  // Reached when kind holds a value that none of the cases above names, since the switch has no
  // default.
  return fail("unknown backup target");
}

}  // namespace

std::string backup_file_name(SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so March 2025 arrives as 125 and 2. The zero
  // padding makes names sort in time order.
  return fmt::format("kestro_backup_{:04}{:02}{:02}_{:02}{:02}{:02}.ktro", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Result<std::string> perform_automated_backup(const BackupEnvironment& env, const BackupTarget& target) {
  const fs::path db_path = env.app_data_dir / kDatabaseFile;
  const fs::path folder = env.app_data_dir / kBackupsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists sets no error, so repeated backups pass here.
  if (ec) return fail(ec.message());

  const SystemTime now = (env.clock != nullptr ? *env.clock : system_clock()).now();
  const std::string file_name = backup_file_name(now);
  const fs::path archive = folder / file_name;
  KESTRO_TRY_STATUS(create_backup_archive(db_path, archive, ArchiveSource{env.write_snapshot, now, env.on_phase}));
  return deliver(env, target, archive, file_name);
}

Status register_backup_commands(shell::CommandRegistry& registry) {
  return registry.add(
      kCommand,
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(fs::path dir, call.app().app_data_dir());
        const db::DbPool pool = call.state<db::DbPool>();
        Runtime& runtime = call.app().runtime();
        // The snapshot function captures its own copy of the pool object, not a reference to the
        // local one.
        BackupEnvironment env{
            .app_data_dir = dir,
            .write_snapshot = [pool](const fs::path& path) { return pool.write_copy(path); },
            .clock = &runtime.clock(),
            .scheduler = &runtime.scheduler(),
            .store = &call.state<platform::CredentialStore>(),
        };
        KESTRO_TRY(std::string answer, perform_automated_backup(env, call.read<BackupTarget>("target")));
        return json::Value(std::move(answer));
      },
      shell::HandlerOptions().state<db::DbPool>("db").state<platform::CredentialStore>("store").run_blocking().check(
          "target", shell::check_as<BackupTarget>()));
}

}  // namespace kestro::backup
