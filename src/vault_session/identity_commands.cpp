/*
 * Registers the UI commands for session tokens, the two PINs and the vault session. Each handler
 * takes its store, pool, governor or clock from the call, hands the work to a vault_session or
 * identity function and turns the outcome into JSON or an error reply. The HandlerOptions given
 * with a handler name the managed state it needs, and run_blocking moves it off the delivering
 * thread. Registration goes through three groups in turn and stops at the first failure.
 */
#include "vault_session/identity_commands.h"

#include <filesystem>
#include <string>
#include <utility>

#include "app_state/app_state.h"
#include "base/log.h"
#include "db/pool.h"
#include "identity/credential_entries.h"
#include "platform/credential_store.h"
#include "vault_session/master_pin.h"
#include "vault_session/vault_unlock.h"

namespace kestro::vault_session {
namespace {

platform::CredentialStore& store_of(const shell::CommandCall& call) { return call.state<platform::CredentialStore>(); }
const governor::Governor& governor_of(const shell::CommandCall& call) {
  return call.state<app_state::AppState>().governor;
}
const Clock& clock_of(const shell::CommandCall& call) { return call.app().runtime().clock(); }
// Where the start looks for the encrypted files before it makes a vault key.
Result<std::filesystem::path> data_dir_of(const shell::CommandCall& call) { return call.app().app_data_dir(); }

// For commands with nothing to tell: success is JSON null, and a failed Status passes its error on
// unchanged.
shell::Reply null_or(Status status) {
  if (!status) return fail(std::move(status).error());
  return json::Value();
}
// As null_or, but success is JSON true. A refused PIN therefore reaches the UI as an error reply,
// never as false.
shell::Reply true_or(Status status) {
  if (!status) return fail(std::move(status).error());
  return json::Value(true);
}

shell::HandlerOptions needs_store() { return shell::HandlerOptions().state<platform::CredentialStore>("store"); }
// The identity PIN's commands: the managed state, the pool and the store, on the blocking pool.
shell::HandlerOptions needs_identity() {
  return shell::HandlerOptions()
      .state<app_state::AppState>("state")
      .state<db::DbPool>("db")
      .state<platform::CredentialStore>("store")
      .run_blocking();
}

Status register_token_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "get_session_token",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(std::string token, identity::read_session_token(store_of(call), call.boolean("isRefresh")));
        return json::Value(std::move(token));
      },
      needs_store()));
  KESTRO_TRY_STATUS(registry.add(
      "store_session_token",
      [](const shell::CommandCall& call) -> shell::Reply {
        return null_or(identity::write_session_token(store_of(call), call.text("token"), call.boolean("isRefresh")));
      },
      needs_store()));
  return registry.add(
      "clear_session_tokens",
      [](const shell::CommandCall& call) -> shell::Reply {
        identity::delete_session_tokens(store_of(call));
        return json::Value();
      },
      needs_store());
}

Status register_master_pin_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "get_pin_status",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(const PinStatus status, get_pin_status(store_of(call), clock_of(call)));
        // Five failures show as locked true, 300 seconds and 0 attempts; a fresh store shows
        // false, 0 and 5.
        return json::Value(json::Object{{"locked", status.locked},
                                        {"lockout_secs_remaining", status.lockout_secs_remaining},
                                        {"remaining_attempts", status.remaining_attempts}});
      },
      needs_store()));
  KESTRO_TRY_STATUS(registry.add(
      "set_master_pin",
      [](const shell::CommandCall& call) -> shell::Reply {
        // Resolved before the PIN is touched: without a data folder there is no telling whether an
        // encrypted database exists, so the command fails with nothing written.
        KESTRO_TRY(const std::filesystem::path data_dir, data_dir_of(call));
        return null_or(set_master_pin(store_of(call), data_dir, call.text("pin")));
      },
      needs_store()));
  return registry.add(
      "verify_master_pin",
      [](const shell::CommandCall& call) -> shell::Reply {
        // Takes the clock because a lockout is measured against it: a right PIN is refused too
        // until the window has passed.
        return true_or(verify_master_pin(store_of(call), clock_of(call), call.text("pin")));
      },
      needs_store());
}

Status register_identity_pin_commands(shell::CommandRegistry& registry, SyncActivation start_sync_activation) {
  KESTRO_TRY_STATUS(registry.add(
      "identity_set_pin",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(const std::filesystem::path data_dir, data_dir_of(call));
        return true_or(
            identity_set_pin(call.state<db::DbPool>(), store_of(call), governor_of(call), data_dir, call.text("pin")));
      },
      needs_identity()));
  KESTRO_TRY_STATUS(registry.add(
      "identity_has_pin",
      [](const shell::CommandCall& call) -> shell::Reply {
        // 0 means no PIN is set; a stored length that cannot be read as a number answers 4.
        KESTRO_TRY(const std::uint32_t length, identity_has_pin(call.state<db::DbPool>()));
        return json::Value(length);
      },
      shell::HandlerOptions().state<db::DbPool>("db").run_blocking()));
  KESTRO_TRY_STATUS(registry.add(
      "identity_reset_pin",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(const std::filesystem::path data_dir, data_dir_of(call));
        // The old PIN is checked under the same lockout as an unlock, hence the clock; a
        // successful change opens the session, hence the governor.
        return true_or(identity_reset_pin(call.state<db::DbPool>(), store_of(call), clock_of(call), governor_of(call),
                                          data_dir, call.text("oldPin"), call.text("newPin")));
      },
      needs_identity()));
  // The handler owns the activation: it is moved into the closure, so it lives as long as the
  // registered command.
  KESTRO_TRY_STATUS(registry.add(
      "identity_unlock",
      [start_sync_activation = std::move(start_sync_activation)](const shell::CommandCall& call) -> shell::Reply {
        const shell::AppHandle app = call.app();
        // The callback captures app and start_sync_activation by reference, so it may run only
        // before identity_unlock returns.
        Status unlocked = identity_unlock(call.state<db::DbPool>(), store_of(call), clock_of(call), governor_of(call),
                                          call.text("pin"), [&] {
                                            // An empty function is allowed and means no
                                            // activation; calling it would throw
                                            // std::bad_function_call.
                                            if (start_sync_activation) start_sync_activation(app);
                                          });
        if (!unlocked) return fail(std::move(unlocked).error());
        return json::Value(json::Object{{"vault_open", true}});
      },
      needs_identity()));
  // Needs neither pool nor store, so it locks at once on the delivering thread, even while the
  // blocking pool is busy.
  return registry.add(
      "identity_lock",
      [](const shell::CommandCall& call) -> shell::Reply {
        identity_lock(governor_of(call));
        return json::Value(true);
      },
      shell::HandlerOptions().state<app_state::AppState>("state"));
}

}  // namespace

void activate_sync_after_unlock(const shell::AppHandle& /*app*/) {
  log::debug("kestro_desktop::identity", "[identity] activate_sync_after_unlock (not built yet)");
}

Status register_identity_commands(shell::CommandRegistry& registry, SyncActivation start_sync_activation) {
  KESTRO_TRY_STATUS(register_token_commands(registry));
  KESTRO_TRY_STATUS(register_master_pin_commands(registry));
  return register_identity_pin_commands(registry, std::move(start_sync_activation));
}

}  // namespace kestro::vault_session
