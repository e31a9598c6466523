// The database's part of the program's start-up and its UI command.
//
//   open_database        the start-up step: opens the credential store (once
//                        per process, kept in the managed state), runs
//                        init_db and registers the returned DbPool in the
//                        managed state, where every command and task finds it.
//   db_encryption_status whether kestro.db exists, whether it is encrypted,
//                        whether the vault key is present, the outcome of
//                        this start's integrity check of the file, and
//                        whether a read has met damage since. Reads only.
#pragma once

#include <memory>

#include "base/json/record.h"
#include "base/result.h"
#include "db/open_db.h"
#include "platform/credential_store.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::db {

// The values of DbEncryptionStatus::integrity_check.
inline constexpr std::string_view kIntegrityPassed = "passed";
inline constexpr std::string_view kIntegrityFailed = "failed";
// A plaintext file, or no pool: nothing was checked.
inline constexpr std::string_view kIntegrityNotRun = "not_run";

// The event that tells the window, once per run, that a read met a damaged
// file: {"table": the table of that read}.
inline constexpr std::string_view kVaultDamagedEvent = "vault-damaged";

struct DbEncryptionStatus {
  bool encrypted = false;
  bool db_exists = false;
  bool vault_key_present = false;
  std::string integrity_check = std::string(kIntegrityNotRun);
  bool vault_damaged = false;
};
constexpr auto json_fields(json::Tag<DbEncryptionStatus>) {
  return json::record<DbEncryptionStatus>("DbEncryptionStatus",
                                          json::field("encrypted", &DbEncryptionStatus::encrypted),
                                          json::field("db_exists", &DbEncryptionStatus::db_exists),
                                          json::field("vault_key_present", &DbEncryptionStatus::vault_key_present),
                                          json::field("integrity_check", &DbEncryptionStatus::integrity_check),
                                          json::field("vault_damaged", &DbEncryptionStatus::vault_damaged));
}

// The process's credential store: the one in the managed state, or the one
// KESTRO_CREDENTIAL_STORE chooses, opened and registered now.
Result<std::shared_ptr<platform::CredentialStore>> shared_credential_store(const shell::AppHandle& app);

// Sends kVaultDamagedEvent through `app` at the pool's first damage.
void tell_window_of_damage(const shell::AppHandle& app, const DbPool& pool);

// Fails with init_db's failure; the caller stops the start.
Status open_database(const shell::AppHandle& app, const InitDbOptions& options = {});

// `pool`, when given, is the one the start-up opened: its damage record
// gives the last two fields.
Result<DbEncryptionStatus> db_encryption_status(const shell::AppHandle& app, platform::CredentialStore& store,
                                                const DbPool* pool = nullptr);

// Registers db_encryption_status.
Status register_db_commands(shell::CommandRegistry& registry);

}  // namespace kestro::db
