/*
 * Turns one text into one vector with the shared llm_client helpers. The callback form sends the
 * request and hands the reply body to embedding_from_reply; the blocking form wraps it in a
 * promise. Transport failure, an error status and an unusable body all end in the same nullopt.
 */
#include "intent_memory/ollama_embed.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "endpoints/endpoints.h"
#include "llm/client/ollama_embed.h"
#include "net/http_client.h"

namespace kestro::intent_memory {

std::optional<Embedding> embedding_from_reply(std::string_view body) {
  const std::optional<json::Array> embeddings = llm_client::reply_embeddings(body);
  if (!embeddings || embeddings->empty()) return std::nullopt;
  return llm_client::embedding_floats(embeddings->front(), llm_client::NonNumbers::kSkip);
}

void embed_with_ollama(net::HttpClient& client, std::string_view text,
                       std::function<void(std::optional<Embedding>)> done, Duration limit) {
  client.send(llm_client::ollama_embed_request(endpoints::ollama_host(), kEmbedModel, json::Value(text), limit),
              [done = std::move(done)](Result<net::HttpResponse> response) {
                // The Result has to hold a response before its status can be read, and returning
                // here keeps `done` to a single call.
                if (!response || !response->success()) return done(std::nullopt);
                done(embedding_from_reply(response->body));
              });
}

std::optional<Embedding> embed_with_ollama(net::HttpClient& client, std::string_view text, Duration limit) {
  std::promise<std::optional<Embedding>> answer;
  auto vector = answer.get_future();
  embed_with_ollama(
      client, text, [&answer](std::optional<Embedding> v) { answer.set_value(std::move(v)); }, limit);
  // On the client's network thread this would wait for a callback which that same thread has to
  // run.
  return vector.get();
}

}  // namespace kestro::intent_memory
