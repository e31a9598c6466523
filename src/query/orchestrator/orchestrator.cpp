#include "query/orchestrator/orchestrator.h"

namespace kestro::query {

std::shared_ptr<Orchestrator> start_orchestrator(const shell::AppHandle& app) {
  std::optional<std::filesystem::path> root;
  if (auto dir = app.app_data_dir()) root = std::move(*dir);
  return std::make_shared<Orchestrator>(std::move(root));
}

}  // namespace kestro::query
