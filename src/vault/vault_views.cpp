/*
 * Binds the vault view's commands to the functions that do the work and turns their results into
 * JSON replies. Stats and topics answer by returning, while the search answers later through a
 * completion. Commands that give out document names or text first ask whether the vault may be
 * read; the stats carry numbers only and skip that check.
 */
#include "vault/vault_views.h"

#include "db/pool.h"
#include "vault/topics.h"
#include "vault/vault_search.h"
#include "vault/vault_stats.h"
#include "vault_session/vault_reading.h"

namespace kestro::vault {
namespace {

// The topics name the documents: not while the vault is locked.
shell::Reply topics_reply(const shell::CommandCall& call) {
  // Has to come before the query, so that a locked vault is refused without its topics being read.
  KESTRO_TRY_STATUS(vault_session::check_vault_reading(call.app(), call.state<db::DbPool>()));
  KESTRO_TRY(auto topics, vault_get_topics(call.state<db::DbPool>()));
  return json::to_value(topics);
}

}  // namespace

Status register_vault_view_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "vault_get_stats",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(VaultStats stats, vault_get_stats(call.state<db::DbPool>()));
        return json::to_value(stats);
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  KESTRO_TRY_STATUS(
      registry.add("vault_get_topics", topics_reply, shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  return registry.add_async(
      "vault_search",
      [](shell::CommandCall call, shell::Completion done) {
        // The passages are the documents' text: not while the vault is locked.
        if (Status readable = vault_session::check_vault_reading(call.app(), call.state<db::DbPool>()); !readable) {
          // Each path calls done once; without the return after it, a refused search would still
          // run and answer a second time.
          done(fail(std::move(readable).error()));
          return;
        }
        // The search may finish after this handler has returned, so the callback holds its own
        // copy of done.
        vault_search(call.app(), call.state<db::DbPool>(), call.text("query"),
                     [done](Result<std::vector<VaultChunkHit>> hits) {
                       if (!hits) {
                         done(fail(std::move(hits).error()));
                         return;
                       }
                       done(json::to_value(*hits));
                     });
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking());
}

}  // namespace kestro::vault
