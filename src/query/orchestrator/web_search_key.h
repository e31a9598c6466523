// The Brave Search API key the user stores: the setting `brave_api_key`,
// sealed under the vault key like every secret setting, the command that
// stores it and replaces the web-search client, and the start-up step that
// applies a stored key over the one from the environment. The key reaches no
// log and no error text.
//
// Blocking: the configuration store and the wait for the client's lock.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"
#include "core/web-search/shared_client.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "shell/dispatch.h"

namespace kestro::app_state {
struct AppState;
}

namespace kestro::query {

inline constexpr std::string_view kBraveApiKeySetting = "brave_api_key";

// Stores the key (the empty key too) sealed; then, once a running search has
// let go of the client's lock, replaces the client: Brave mode with the key,
// or keyless mode for the empty key. A failure to store answers the store's
// text and leaves both the setting and the client as they were.
Status set_brave_api_key(Runtime& runtime, const db::DbPool& pool, platform::CredentialStore& store,
                         web_search::SharedWebSearchClient& client, std::string_view key);

// The start-up step: a stored, readable, non-empty key replaces the client
// (built from the environment) under the client's lock; a missing row, a
// value that does not open, an empty value or a failed read leave it, and
// nothing is logged for them. Answers whether the client was replaced.
bool apply_stored_brave_api_key(Runtime& runtime, const db::DbPool& pool, platform::CredentialStore& store,
                                web_search::SharedWebSearchClient& client);

// The same on the program's states (the pool, the credential store and the
// app state's orchestrator); false when one is missing. The interrupted-task
// recovery's last step at start-up.
bool apply_stored_brave_api_key(const shell::AppHandle& app);

// The orchestrator's web-search client, taken under the orchestrator's lock
// (searched without it); null before the start-up has built it.
std::shared_ptr<web_search::SharedWebSearchClient> web_search_client(const app_state::AppState& state);

// set_brave_api_key, on the app state's orchestrator.
Status register_web_search_commands(shell::CommandRegistry& registry);

}  // namespace kestro::query
