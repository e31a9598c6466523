// The query orchestrator: the long-lived parts of the question path, which
// the start-up builds once and the app state keeps behind its lock (the
// orchestrator lock; hold it only around in-memory work, never across a
// request, a statement or a spawn).
//
// It holds the vault root, the folder that the agent's file tools may read
// under: the application data folder, absent when that folder cannot be
// determined; a handle of the web-search client, which has its own lock:
// take the handle under the orchestrator's lock, then search without it;
// the intent rules (the meta-phrase matcher, absent when it could not be
// built, and the compiled patterns); and the route state: the current and
// previous route-model ids and the thermal flag, which every route choice
// (questions and agent steps alike) updates.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/web-search/shared_client.h"
#include "platform/thermal.h"
#include "query/orchestrator/intent_router.h"
#include "shell/app_handle.h"

namespace kestro::query {

// The route models: the usual one, the small one a hot machine gets, and the
// id of a ground-truth answer.
inline constexpr std::string_view kDefaultRouteModel = "llama3.1:8b";
inline constexpr std::string_view kThermalRouteModel = "qwen2.5:3b";
inline constexpr std::string_view kGroundTruthRouteModel = "GROUND_TRUTH_INJECTION";
// A sensor strictly above this many degrees Celsius makes the machine hot.
inline constexpr float kHotAboveCelsius = 80.0f;

class QueryOrchestrator {
 public:
  QueryOrchestrator(std::optional<std::filesystem::path> vault_root,
                    std::shared_ptr<web_search::SharedWebSearchClient> web_search,
                    IntentRules rules = default_intent_rules(),
                    platform::ThermalSensors thermal = platform::ThermalSensors())
      : vault_root_(std::move(vault_root)),
        web_search_(std::move(web_search)),
        rules_(std::move(rules)),
        thermal_(std::move(thermal)) {}

  const std::optional<std::filesystem::path>& vault_root() const { return vault_root_; }
  const std::shared_ptr<web_search::SharedWebSearchClient>& web_search() const { return web_search_; }
  const IntentRules& rules() const { return rules_; }
  const platform::ThermalSensors& thermal_sensors() const { return thermal_; }

  // The route state.
  const std::optional<std::string>& current_route_model() const { return current_route_model_; }
  const std::optional<std::string>& previous_route_model() const { return previous_route_model_; }
  bool thermal_flag() const { return thermal_flag_; }
  void set_thermal_flag(bool cool) { thermal_flag_ = cool; }
  void push_route_model(std::string id) {
    previous_route_model_ = std::move(current_route_model_);
    current_route_model_ = std::move(id);
  }

 private:
  std::optional<std::filesystem::path> vault_root_;
  std::shared_ptr<web_search::SharedWebSearchClient> web_search_;
  IntentRules rules_;
  platform::ThermalSensors thermal_;
  std::optional<std::string> current_route_model_;
  std::optional<std::string> previous_route_model_;
  bool thermal_flag_ = true;
};

// The orchestrator in its start form: the vault root is the application's
// data folder; the web-search client uses `brave_api_key` when given (keyless
// otherwise) and the service addresses of the environment.
std::shared_ptr<QueryOrchestrator> start_orchestrator(const shell::AppHandle& app,
                                                      std::optional<std::string> brave_api_key = std::nullopt,
                                                      IntentRules rules = default_intent_rules());

// The rule classification (lock held): (GroundTruth, true) for a meta
// phrase, else the patterns' (intent, matched).
std::pair<QueryIntent, bool> classify_meta_intent_matched(const QueryOrchestrator& orchestrator, std::string_view text);
// The same rules, the intent alone (Search also when nothing matched).
QueryIntent classify_meta_intent(const QueryOrchestrator& orchestrator, std::string_view text);

// Whether no sensor reads above 80 °C; stored as the thermal flag (lock
// held; reads the sensors).
bool thermal_ok(QueryOrchestrator& orchestrator);

// The route-model id for `intent` (lock held; reads the sensors): a hot
// machine gets the small model whatever the intent; else ground truth its
// own id and everything else the usual model. Sets the thermal flag and
// moves the current id to the previous one.
std::string select_route_model(QueryOrchestrator& orchestrator, QueryIntent intent);

}  // namespace kestro::query
