#include "vault/vault_views.h"

#include "db/pool.h"
#include "vault/vault_stats.h"

namespace kestro::vault {

Status register_vault_view_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "vault_get_stats",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(VaultStats stats, vault_get_stats(call.state<db::DbPool>()));
        return json::to_value(stats);
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking());
}

}  // namespace kestro::vault
