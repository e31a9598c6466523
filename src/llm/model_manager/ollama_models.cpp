#include "llm/model_manager/ollama_models.h"

#include <chrono>

#include "base/json/record.h"
#include "endpoints/endpoints.h"
#include "llm/model_manager/model_lists.h"
#include "net/http_client.h"

namespace kestro::llm {

std::optional<std::vector<std::string>> list_ollama_models() {
  net::HttpClient client;
  auto reply = client.fetch(net::get(endpoints::ollama_host() + "/api/tags", std::chrono::seconds(5)));
  if (!reply || !reply->success()) return std::nullopt;
  auto body = json::parse(reply->body);
  if (!body) return std::nullopt;
  const json::Value* models = body->find("models");
  if (models == nullptr || !models->is_array()) return std::nullopt;
  return collect_model_names(*models->if_array());
}

bool check_model_installed(std::string_view tag) {
  auto installed = list_ollama_models();
  return installed && model_list_contains(*installed, tag);
}

}  // namespace kestro::llm
