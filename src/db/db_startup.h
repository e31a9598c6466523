// The database's part of the program's start-up and its UI command.
//
//   open_database        the start-up step: opens the credential store (once
//                        per process, kept in the managed state), runs
//                        init_db and registers the returned DbPool in the
//                        managed state, where every command and task finds it.
//   db_encryption_status whether kestro.db exists, whether it is encrypted,
//                        and whether the vault key is present. Reads only.
#pragma once

#include <memory>

#include "base/json/record.h"
#include "base/result.h"
#include "db/open_db.h"
#include "platform/credential_store.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::db {

struct DbEncryptionStatus {
  bool encrypted = false;
  bool db_exists = false;
  bool vault_key_present = false;
};
constexpr auto json_fields(json::Tag<DbEncryptionStatus>) {
  return json::record<DbEncryptionStatus>("DbEncryptionStatus",
                                          json::field("encrypted", &DbEncryptionStatus::encrypted),
                                          json::field("db_exists", &DbEncryptionStatus::db_exists),
                                          json::field("vault_key_present", &DbEncryptionStatus::vault_key_present));
}

// The process's credential store: the one in the managed state, or the one
// KESTRO_CREDENTIAL_STORE chooses, opened and registered now.
Result<std::shared_ptr<platform::CredentialStore>> shared_credential_store(const shell::AppHandle& app);

// Fails with init_db's failure; the caller stops the start.
Status open_database(const shell::AppHandle& app, const InitDbOptions& options = {});

Result<DbEncryptionStatus> db_encryption_status(const shell::AppHandle& app, platform::CredentialStore& store);

// Registers db_encryption_status.
Status register_db_commands(shell::CommandRegistry& registry);

}  // namespace kestro::db
