/*
 * Opens the credential store and then the database, and keeps both in the application's managed
 * state, which serves as the once-only guard: each step looks there first and opens only what is
 * absent. The status command then combines a fresh look at the file and the key with the damage
 * record of the pool opened at the start.
 */
#include "db/db_startup.h"

#include <sys/stat.h>

#include "identity/vault_key.h"

namespace kestro::db {
namespace fs = std::filesystem;

Result<std::shared_ptr<platform::CredentialStore>> shared_credential_store(const shell::AppHandle& app) {
  if (auto existing = app.state().get<platform::CredentialStore>()) return existing;
  KESTRO_TRY(auto dir, app.app_data_dir());
  KESTRO_TRY(auto opened, platform::open_credential_store(dir));
  std::shared_ptr<platform::CredentialStore> store = std::move(opened);
  // manage refuses when a store was registered since the check above; the registered one is then
  // returned, so callers share a single store.
  if (!app.state().manage(store)) return app.state().get<platform::CredentialStore>();
  return store;
}

void tell_window_of_damage(const shell::AppHandle& app, const DbPool& pool) {
  // Weakly: the pool lives in the managed state the handle holds.
  pool.damage().on_first_damage([emit = app.weak_emitter()](const std::string& table) {
    json::Object payload;
    payload.insert_or_assign("table", json::Value(table));
    emit(kVaultDamagedEvent, json::Value(std::move(payload)));
  });
}

Status open_database(const shell::AppHandle& app, const InitDbOptions& options) {
  // A second call succeeds without opening anything, and its `options` have no effect.
  if (app.state().get<DbPool>()) return ok();
  KESTRO_TRY(auto store, shared_credential_store(app));
  // The open is blocking work (key derivation, file copies, the migration
  // run); the start-up thread waits for it.
  auto pool = app.runtime().block_on_blocking([&]() { return init_db(app, *store, options); });
  if (!pool) return fail(std::move(pool).error());
  // Done before the pool is registered, so no command can reach it and meet damage while nothing
  // is listening.
  tell_window_of_damage(app, *pool);
  app.state().manage(std::make_shared<DbPool>(std::move(*pool)));
  return ok();
}

Result<DbEncryptionStatus> db_encryption_status(const shell::AppHandle& app, platform::CredentialStore& store,
                                                const DbPool* pool) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("cannot resolve app data dir: " + dir.error().message);
  const fs::path db_path = *dir / kDbFileName;
  DbEncryptionStatus status;
  struct stat info {};
  status.db_exists = ::stat(db_path.c_str(), &info) == 0;
  status.encrypted = status.db_exists && !is_plaintext_database(db_path);
  // A failed read counts as no key: the status is still given instead of an error.
  status.vault_key_present = identity::read_vault_key_text(store).has_value();
  // Without a pool, or without a recorded check, integrity_check keeps its default "not_run".
  if (pool != nullptr) {
    if (auto check = pool->damage().last_integrity_check()) {
      status.integrity_check = std::string(check->passed ? kIntegrityPassed : kIntegrityFailed);
    }
    status.vault_damaged = pool->damage().damaged();
  }
  return status;
}

Status register_db_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "db_encryption_status",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto status,
                   db_encryption_status(call.app(), call.state<platform::CredentialStore>(), &call.state<DbPool>()));
        return json::to_value(status);
      },
      // It reports on the database the start-up opened, so it declares the pool
      // (the start-up opens what a command's handler declares).
      shell::HandlerOptions().state<platform::CredentialStore>("store").state<DbPool>("db"));
}

}  // namespace kestro::db
