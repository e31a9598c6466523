/*
 * Binds the escrow functions to command names in the registry. Each handler takes the path, the
 * credential store or the text arguments it needs out of the call, makes one escrow call and wraps
 * the result as a JSON reply. A failure at any step goes back as the reply's error with its text
 * unchanged, so callers see the words of the function that failed.
 */
#include "backup_escrow/escrow_commands.h"

#include "backup_escrow/identity_escrow.h"
#include "backup_escrow/recovery_escrow.h"
#include "platform/credential_store.h"
#include "shell/dispatch.h"

namespace kestro::backup_escrow {
namespace {

using platform::CredentialStore;

// The escrow path, or the path resolver's own description.
Result<std::filesystem::path> escrow_path(const shell::CommandCall& call) {
  KESTRO_TRY(std::filesystem::path dir, call.app().app_data_dir());
  return escrow_file_path(dir);
}

// The payload's own reader, so a malformed one is refused before the handler
// runs, in the reader's words.
Status check_payload(const json::Value& payload) {
  // Only the verdict counts here: the record read is dropped, and the handler reads the payload
  // again for its value.
  auto read = deserialize_escrow_payload(payload);
  if (!read) return fail(std::move(read).error());
  return ok();
}

// Handlers that call state<CredentialStore>() are registered with this; backup_recovery_status
// only looks for the file and goes without.
shell::HandlerOptions with_store() { return shell::HandlerOptions().state<CredentialStore>("store"); }

}  // namespace

Status register_backup_escrow_commands(shell::CommandRegistry& registry) {
  // Each macro returns at the first failure, so the commands further down are then not added, and
  // nothing here takes back the ones already added.
  KESTRO_TRY_STATUS(registry.add(
      "ensure_backup_escrow",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto path, escrow_path(call));
        KESTRO_TRY(auto code, ensure_backup_escrow_file(call.state<CredentialStore>(), path));
        // No code is a successful answer, not an error: JSON null goes back, for instance when no
        // vault key is stored.
        if (!code) return json::Value();
        return json::Value(std::move(*code));
      },
      with_store()));
  KESTRO_TRY_STATUS(registry.add("backup_recovery_status", [](const shell::CommandCall& call) -> shell::Reply {
    KESTRO_TRY(auto path, escrow_path(call));
    return json::Value(backup_escrow_exists(path));
  }));
  KESTRO_TRY_STATUS(registry.add(
      "restore_vault_key_from_escrow",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto path, escrow_path(call));
        auto restored = restore_vault_key_from_escrow(call.state<CredentialStore>(), path, call.text("recoveryCode"));
        if (!restored) return fail(std::move(restored).error());
        return json::Value();
      },
      with_store()));
  KESTRO_TRY_STATUS(registry.add(
      "encrypt_for_escrow",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(EscrowPayload payload, encrypt_for_escrow(call.state<CredentialStore>(), call.text("vaultKey"),
                                                             call.text("identityPassword")));
        return json::to_value(payload);
      },
      with_store().run_blocking()));
  return registry.add(
      "decrypt_from_escrow",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(EscrowPayload payload, deserialize_escrow_payload(*call.arg("payload")));
        KESTRO_TRY(std::string key,
                   decrypt_from_escrow(call.state<CredentialStore>(), payload, call.text("identityPassword")));
        return json::Value(std::move(key));
      },
      with_store().run_blocking().check("payload", check_payload));
}

}  // namespace kestro::backup_escrow
