// The query orchestrator: the long-lived parts of the question path, which
// the start-up builds once and the app state keeps behind its lock. It holds
// the vault root, the folder that the agent's file tools may read under: the
// application data folder, absent when that folder cannot be determined; and
// a handle of the web-search client, which has its own lock: take the
// handle under the orchestrator's lock, then search without it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/web-search/shared_client.h"
#include "shell/app_handle.h"

namespace kestro::query {

class Orchestrator {
 public:
  Orchestrator(std::optional<std::filesystem::path> vault_root,
               std::shared_ptr<web_search::SharedWebSearchClient> web_search)
      : vault_root_(std::move(vault_root)), web_search_(std::move(web_search)) {}

  const std::optional<std::filesystem::path>& vault_root() const { return vault_root_; }
  const std::shared_ptr<web_search::SharedWebSearchClient>& web_search() const { return web_search_; }

 private:
  std::optional<std::filesystem::path> vault_root_;
  std::shared_ptr<web_search::SharedWebSearchClient> web_search_;
};

// The orchestrator in its start form: the vault root is the application's
// data folder; the web-search client uses `brave_api_key` when given (keyless
// otherwise) and the service addresses of the environment.
std::shared_ptr<Orchestrator> start_orchestrator(const shell::AppHandle& app,
                                                 std::optional<std::string> brave_api_key = std::nullopt);

}  // namespace kestro::query
