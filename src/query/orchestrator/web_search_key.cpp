/*
 * Puts a Brave key to use by swapping the inner client of a SharedWebSearchClient, so whoever
 * holds the shared pointer meets the new client at the next lock. The command writes the setting
 * and then swaps; the start-up step reads the setting and then swaps; both go through
 * replace_client. The orchestrator's lock is held only while the client's pointer is copied and is
 * free again before the wait for the client's own lock begins.
 */
#include "query/orchestrator/web_search_key.h"

#include <mutex>
#include <optional>
#include <string>

#include "app_state/app_state.h"
#include "base/log.h"
#include "base/memory_lock.h"
#include "config/config_store.h"
#include "query/orchestrator/cached_web_search.h"
#include "query/orchestrator/orchestrator.h"

namespace kestro::query {
namespace {

constexpr std::string_view kNoOrchestrator = "the web-search client is not ready";

// Replaces the client under its lock; the key is absent for keyless mode.
bool replace_client(Runtime& runtime, web_search::SharedWebSearchClient& client, std::optional<std::string> key) {
  auto lease = client.lock_blocking(runtime);
  if (!lease) return false;
  // Copied out before the swap, so the new client keeps asking the same addresses as the one it
  // replaces.
  web_search::SearchEndpoints endpoints = lease->client().endpoints;
  lease->replace(web_search::new_web_search_client(std::move(key), std::move(endpoints), runtime.scheduler()));
  return true;
}

}  // namespace

std::shared_ptr<web_search::SharedWebSearchClient> web_search_client(const app_state::AppState& state) {
  MemoryLock lock(state.orchestrator->mu, "orchestrator");
  return state.orchestrator->orchestrator ? state.orchestrator->orchestrator->web_search() : nullptr;
}

Status set_brave_api_key(Runtime& runtime, const db::DbPool& pool, platform::CredentialStore& store,
                         web_search::SharedWebSearchClient& client, std::string_view key) {
  KESTRO_TRY_STATUS(config::write_config_value(pool, store, kBraveApiKeySetting, key));
  replace_client(runtime, client, key.empty() ? std::nullopt : std::optional<std::string>(key));
  return ok();
}

bool apply_stored_brave_api_key(Runtime& runtime, const db::DbPool& pool, platform::CredentialStore& store,
                                web_search::SharedWebSearchClient& client) {
  auto stored = config::read_config_value(pool, store, kBraveApiKeySetting);
  // Three separate cases: the read failed, it gave no value, or the value is empty. The command
  // stores an empty key as a real row, so without the last check that row would turn a client
  // keyed from the environment keyless.
  if (!stored || !*stored || (*stored)->empty()) return false;
  if (!replace_client(runtime, client, std::move(**stored))) return false;
  log::debug(kOrchestratorLogTarget, "[web_search] the stored Brave Search API key is in use");
  return true;
}

bool apply_stored_brave_api_key(const shell::AppHandle& app) {
  auto pool = app.state().get<db::DbPool>();
  auto store = app.state().get<platform::CredentialStore>();
  auto state = app.state().get<app_state::AppState>();
  if (!pool || !store || !state) return false;
  auto client = web_search_client(*state);
  return client && apply_stored_brave_api_key(app.runtime(), *pool, *store, *client);
}

Status register_web_search_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "set_brave_api_key",
      [](const shell::CommandCall& call) -> shell::Reply {
        auto client = web_search_client(call.state<app_state::AppState>());
        // Checked before anything is written, so a call that comes too early leaves the setting
        // untouched.
        if (!client) return fail(std::string(kNoOrchestrator));
        KESTRO_TRY_STATUS(set_brave_api_key(call.app().runtime(), call.state<db::DbPool>(),
                                            call.state<platform::CredentialStore>(), *client, call.text("key")));
        return json::Value();
      },
      shell::HandlerOptions()
          .state<db::DbPool>("pool")
          .state<platform::CredentialStore>("store")
          .state<app_state::AppState>("state")
          .run_blocking());
}

}  // namespace kestro::query
