#include "query/orchestrator/orchestrator.h"

namespace kestro::query {

std::shared_ptr<Orchestrator> start_orchestrator(const shell::AppHandle& app, std::optional<std::string> brave_api_key) {
  std::optional<std::filesystem::path> root;
  if (auto dir = app.app_data_dir()) root = std::move(*dir);
  auto client = web_search::new_web_search_client(std::move(brave_api_key), web_search::search_endpoints_from_env(),
                                                  app.runtime().scheduler());
  return std::make_shared<Orchestrator>(std::move(root),
                                        std::make_shared<web_search::SharedWebSearchClient>(std::move(client)));
}

}  // namespace kestro::query
