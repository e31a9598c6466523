/*
 * Builds the orchestrator at start-up and then answers two questions about a text: what it asks
 * for and which route model it gets. Classification reads the stored rules and changes nothing. A
 * route choice reads the sensors afresh, stores the thermal flag and pushes the chosen id, so the
 * caller must hold the orchestrator's lock.
 */
#include "query/orchestrator/orchestrator.h"

#include <algorithm>

namespace kestro::query {
namespace {

// Hot: some sensor strictly above the limit. No sensors: not hot.
bool machine_is_hot(const platform::ThermalSensors& sensors) {
  // Starting at 0 makes an empty list, or one with nothing but readings below zero, come out as
  // not hot.
  float hottest = 0.0f;
  for (const float reading : sensors.readings_celsius()) hottest = std::max(hottest, reading);
  return hottest > kHotAboveCelsius;
}

}  // namespace

std::shared_ptr<QueryOrchestrator> start_orchestrator(const shell::AppHandle& app,
                                                      std::optional<std::string> brave_api_key, IntentRules rules) {
  std::optional<std::filesystem::path> root;
  // Without a data folder the root stays absent and the start goes on.
  if (auto dir = app.app_data_dir()) root = std::move(*dir);
  auto client = web_search::new_web_search_client(std::move(brave_api_key), web_search::search_endpoints_from_env(),
                                                  app.runtime().scheduler());
  return std::make_shared<QueryOrchestrator>(
      std::move(root), std::make_shared<web_search::SharedWebSearchClient>(std::move(client)), std::move(rules));
}

std::pair<QueryIntent, bool> classify_meta_intent_matched(const QueryOrchestrator& orchestrator,
                                                          std::string_view text) {
  return classify_rules(orchestrator.rules(), text);
}

QueryIntent classify_meta_intent(const QueryOrchestrator& orchestrator, std::string_view text) {
  return classify_meta_intent_matched(orchestrator, text).first;
}

bool thermal_ok(QueryOrchestrator& orchestrator) {
  const bool cool = !machine_is_hot(orchestrator.thermal_sensors());
  orchestrator.set_thermal_flag(cool);
  return cool;
}

std::string select_route_model(QueryOrchestrator& orchestrator, QueryIntent intent) {
  const bool hot = !thermal_ok(orchestrator);
  // Heat is tested first, so at 80.5 °C even a ground-truth question gets the small model.
  std::string id(hot                                   ? kThermalRouteModel
                 : intent == QueryIntent::kGroundTruth ? kGroundTruthRouteModel
                                                       : kDefaultRouteModel);
  orchestrator.push_route_model(id);
  return id;
}

}  // namespace kestro::query
