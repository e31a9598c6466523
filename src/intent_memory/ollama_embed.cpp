#include "intent_memory/ollama_embed.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "endpoints/endpoints.h"
#include "net/http_client.h"

namespace kestro::intent_memory {
namespace {

net::HttpRequest embed_request(std::string_view text, Duration limit) {
  json::Value body;
  body.member("model") = kEmbedModel;
  body.member("input") = text;
  return net::post_json(endpoints::ollama_host() + "/api/embed", body.dump(), limit);
}

}  // namespace

std::optional<Embedding> embedding_from_reply(std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) return std::nullopt;
  const json::Value* embeddings = reply->find("embeddings");
  if (embeddings == nullptr || embeddings->size() == 0 || !embeddings->is_array()) return std::nullopt;
  const json::Array* first = (*embeddings)[0].if_array();
  if (first == nullptr) return std::nullopt;
  Embedding out;
  out.reserve(first->size());
  for (const auto& element : *first) {
    if (auto value = element.as_f64()) out.push_back(static_cast<float>(*value));
  }
  return out;
}

void embed_with_ollama(net::HttpClient& client, std::string_view text,
                       std::function<void(std::optional<Embedding>)> done, Duration limit) {
  client.send(embed_request(text, limit), [done = std::move(done)](Result<net::HttpResponse> response) {
    if (!response || !response->success()) return done(std::nullopt);
    done(embedding_from_reply(response->body));
  });
}

std::optional<Embedding> embed_with_ollama(net::HttpClient& client, std::string_view text, Duration limit) {
  std::promise<std::optional<Embedding>> answer;
  auto vector = answer.get_future();
  embed_with_ollama(
      client, text, [&answer](std::optional<Embedding> v) { answer.set_value(std::move(v)); }, limit);
  return vector.get();
}

}  // namespace kestro::intent_memory
