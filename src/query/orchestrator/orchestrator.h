// The query orchestrator: the long-lived parts of the question path, which
// the start-up builds once and the app state keeps behind its lock. It holds
// the vault root, the folder that the agent's file tools may read under: the
// application data folder, absent when that folder cannot be determined.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "shell/app_handle.h"

namespace kestro::query {

class Orchestrator {
 public:
  explicit Orchestrator(std::optional<std::filesystem::path> vault_root) : vault_root_(std::move(vault_root)) {}

  const std::optional<std::filesystem::path>& vault_root() const { return vault_root_; }

 private:
  std::optional<std::filesystem::path> vault_root_;
};

// The orchestrator in its start form: the vault root is the application's
// data folder.
std::shared_ptr<Orchestrator> start_orchestrator(const shell::AppHandle& app);

}  // namespace kestro::query
