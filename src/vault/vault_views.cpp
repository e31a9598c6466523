#include "vault/vault_views.h"

#include "db/pool.h"
#include "vault/topics.h"
#include "vault/vault_search.h"
#include "vault/vault_stats.h"

namespace kestro::vault {

Status register_vault_view_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "vault_get_stats",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(VaultStats stats, vault_get_stats(call.state<db::DbPool>()));
        return json::to_value(stats);
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  KESTRO_TRY_STATUS(registry.add(
      "vault_get_topics",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto topics, vault_get_topics(call.state<db::DbPool>()));
        return json::to_value(topics);
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  return registry.add_async(
      "vault_search",
      [](shell::CommandCall call, shell::Completion done) {
        vault_search(call.app(), call.state<db::DbPool>(), call.text("query"),
                     [done](Result<std::vector<VaultChunkHit>> hits) {
                       if (!hits) {
                         done(fail(std::move(hits).error()));
                         return;
                       }
                       done(json::to_value(*hits));
                     });
      },
      shell::HandlerOptions().state<db::DbPool>("pool"));
}

}  // namespace kestro::vault
