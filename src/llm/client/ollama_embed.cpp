/*
 * Builds the POST for an Ollama embedding call and takes the reply apart in two steps:
 * reply_embeddings extracts the "embeddings" array, and embedding_floats turns one element of it
 * into floats. Both answer nullopt when the JSON has another shape.
 */
#include "llm/client/ollama_embed.h"

#include <string>
#include <utility>

#include "core/vault-engine/index/json_vectors.h"
#include "net/http_client.h"

namespace kestro::llm_client {

net::HttpRequest ollama_embed_request(std::string_view ollama_base, std::string_view model, json::Value input,
                                      Duration timeout) {
  json::Value body;
  body.member("model") = model;
  body.member("input") = std::move(input);
  return net::post_json(std::string(ollama_base) + std::string(kOllamaEmbedPath), body.dump(), timeout);
}

std::optional<json::Array> reply_embeddings(std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) return std::nullopt;
  json::Object* members = reply->if_object();
  if (members == nullptr) return std::nullopt;
  auto embeddings = members->find("embeddings");
  if (embeddings == members->end()) return std::nullopt;
  json::Array* elements = embeddings->second.if_array();
  if (elements == nullptr) return std::nullopt;
  // `elements` points into the local reply, so the array is moved out before that is destroyed,
  // which also spares a copy of the vectors.
  return std::move(*elements);
}

std::optional<std::vector<float>> embedding_floats(const json::Value& element, NonNumbers non_numbers) {
  const json::Array* values = element.if_array();
  if (values == nullptr) return std::nullopt;
  if (non_numbers == NonNumbers::kRefuse) return vector::collect_json_floats(*values);
  // Filtering first shifts positions: [1,"x",2.5] becomes [1,2.5], so the result can be shorter
  // than the element.
  json::Array numbers;
  numbers.reserve(values->size());
  for (const json::Value& value : *values) {
    if (value.is_number()) numbers.push_back(value);
  }
  return vector::collect_json_floats(numbers);
}

}  // namespace kestro::llm_client
