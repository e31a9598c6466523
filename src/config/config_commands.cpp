/*
 * Binds the configuration commands to the functions of the config store. Each handler takes the
 * pool and the credential store from the managed state and its texts from the call, and returns
 * the store function's result as the reply.
 */
#include "config/config_commands.h"

#include "config/config_store.h"

namespace kestro::config {
namespace {

// Shared by the three commands, so they declare the same two states and run off the caller's
// thread.
shell::HandlerOptions needs_store() {
  return shell::HandlerOptions().state<db::DbPool>("pool").state<platform::CredentialStore>("store").run_blocking();
}

}  // namespace

// Stops at the first command that cannot be added and returns that failure; commands added before
// it are not taken back here.
Status register_config_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "config_get",
      [](const shell::CommandCall& call) -> shell::Reply {
        return config_get(call.state<db::DbPool>(), call.state<platform::CredentialStore>(), call.text("key"));
      },
      needs_store()));
  KESTRO_TRY_STATUS(registry.add(
      "config_get_all",
      [](const shell::CommandCall& call) -> shell::Reply {
        return config_get_all(call.state<db::DbPool>(), call.state<platform::CredentialStore>());
      },
      needs_store()));
  return registry.add(
      "config_set",
      [](const shell::CommandCall& call) -> shell::Reply {
        return config_set(call.state<db::DbPool>(), call.state<platform::CredentialStore>(), call.text("key"),
                          call.text("value"));
      },
      needs_store());
}

}  // namespace kestro::config
