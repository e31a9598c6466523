/*
 * Gets embedding vectors over HTTP or in process and grades each server answer, so that the caller
 * can tell a refusal from a time-out or a wrong vector length. The two ask functions send one
 * request through post and check the values with read_vector. AttemptEmbedder chains them: the
 * batch at Ollama, then text by text through Ollama, llama-server and the in-process model. Its
 * two flags carry what was learnt about a server over to the later texts of the attempt.
 */
#include "agent/embed_backends.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/json/record.h"
#include "core/vault-engine/onnx_embed.h"
#include "endpoints/endpoints.h"
#include "llm/client/ollama_embed.h"

namespace kestro::agent {
namespace {

// The body of a reply with a status in 200..299, or how the request failed.
struct Exchange {
  // The default makes an empty Exchange a refusal. Callers test body for success and read failure
  // only when there is no body.
  ServerAnswer failure = ServerAnswer::kRefused;
  std::optional<std::string> body;
};

Exchange post(net::HttpClient& client, net::HttpRequest request, const CancelToken& cancel) {
  request.cancel = cancel;
  Result<net::HttpResponse> response = client.fetch(std::move(request));
  if (!response) {
    // Time-outs are kept apart because they make the embedder drop the server, while any other
    // transport failure leaves it in use for the next text.
    const bool timed_out = net::failure_kind(response.error()) == net::FailureKind::kTimedOut;
    return {timed_out ? ServerAnswer::kTimedOut : ServerAnswer::kRefused, std::nullopt};
  }
  if (!response->success()) return {};
  return {ServerAnswer::kVectors, std::move(response->body)};
}

// An array of numbers of exactly `dimension` values; a wrong length is told
// apart from a wrong shape.
ServerAnswer read_vector(const json::Value* element, std::size_t dimension, EmbeddingVector& out) {
  // A null element stands for a missing "embedding" member, so ask_llama_server can pass its
  // lookup result on unchecked.
  if (element == nullptr) return ServerAnswer::kRefused;
  auto floats = llm_client::embedding_floats(*element, llm_client::NonNumbers::kRefuse);
  if (!floats) return ServerAnswer::kRefused;
  if (floats->size() != dimension) return ServerAnswer::kWrongLength;
  out = std::move(*floats);
  return ServerAnswer::kVectors;
}

}  // namespace

OllamaReply ask_ollama(net::HttpClient& client, std::string_view ollama_base, std::span<const std::string> texts,
                       std::size_t dimension, const CancelToken& cancel) {
  json::Array input;
  for (const auto& text : texts) input.push_back(json::Value(text));
  Exchange exchange =
      post(client, llm_client::ollama_embed_request(ollama_base, kEmbedModel, std::move(input), kOllamaEmbedTimeout),
           cancel);
  if (!exchange.body) return {exchange.failure, {}};
  const std::optional<json::Array> elements = llm_client::reply_embeddings(*exchange.body);
  // A wrong number of vectors counts as a refusal, not as a wrong length: 2 vectors for 3 texts
  // cannot be matched up, but Ollama may still answer each text alone.
  if (!elements || elements->size() != texts.size()) return {};
  OllamaReply reply{ServerAnswer::kVectors, std::vector<EmbeddingVector>(elements->size())};
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const ServerAnswer answer = read_vector(&(*elements)[i], dimension, reply.vectors[i]);
    // One bad vector discards the whole batch, so a caller does not see a partly filled list.
    if (answer != ServerAnswer::kVectors) return {answer, {}};
  }
  return reply;
}

std::optional<std::vector<EmbeddingVector>> request_embeddings(net::HttpClient& client, std::string_view ollama_base,
                                                               std::span<const std::string> texts,
                                                               std::size_t dimension) {
  OllamaReply reply = ask_ollama(client, ollama_base, texts, dimension);
  if (reply.answer != ServerAnswer::kVectors) return std::nullopt;
  return std::move(reply.vectors);
}

LlamaReply ask_llama_server(net::HttpClient& client, std::string_view llama_base, std::string_view text,
                            std::size_t dimension, const CancelToken& cancel) {
  json::Value body;
  body.member("input") = text;
  Exchange exchange = post(
      client, net::post_json(std::string(llama_base) + std::string(kLlamaEmbedPath), body.dump(), kLlamaEmbedTimeout),
      cancel);
  if (!exchange.body) return {exchange.failure, {}};
  auto parsed = json::parse(*exchange.body);
  if (!parsed) return {};
  const json::Value* data = parsed->find("data");
  const json::Array* items = data != nullptr ? data->if_array() : nullptr;
  // The empty check must come before front() below, which needs at least one element.
  if (items == nullptr || items->empty()) return {};
  LlamaReply reply;
  reply.answer = read_vector(items->front().find("embedding"), dimension, reply.vector);
  return reply;
}

// Both addresses are read once here, so a later change of the environment does not affect a
// running attempt.
AttemptEmbedder::AttemptEmbedder(const shell::AppHandle& app, CancelToken cancel)
    : app_(app),
      cancel_(std::move(cancel)),
      ollama_base_(endpoints::ollama_host()),
      llama_base_(endpoints::llama_server_host()),
      client_(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()}) {}

std::optional<std::vector<EmbeddingVector>> AttemptEmbedder::embed_batch(std::span<const std::string> texts) {
  if (ask_ollama_) {
    OllamaReply batch = ask_ollama(client_, ollama_base_, texts, kEmbedDim, cancel_);
    if (batch.answer == ServerAnswer::kVectors) return std::move(batch.vectors);
    // A refusal leaves the flag set, so embed_one asks Ollama again for each text: a refused batch
    // of 3 can lead to 1 + 3 requests. A wrong length or a time-out clears it, and the loop below
    // goes straight to llama-server.
    if (batch.answer == ServerAnswer::kWrongLength || batch.answer == ServerAnswer::kTimedOut) ask_ollama_ = false;
  }
  std::vector<EmbeddingVector> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    // Cancellation is checked before each text; the vectors gathered so far are dropped, since the
    // result is one vector for every text or nothing.
    if (cancel_.cancelled()) return std::nullopt;
    auto vector = embed_one(text);
    if (!vector) return std::nullopt;
    out.push_back(std::move(*vector));
  }
  return out;
}

// Tries the backends in order for one text. A flag cleared here stays cleared for the texts that
// follow, so a server that times out costs that wait once per attempt.
std::optional<EmbeddingVector> AttemptEmbedder::embed_one(const std::string& text) {
  if (ask_ollama_) {
    OllamaReply alone = ask_ollama(client_, ollama_base_, std::span<const std::string>(&text, 1), kEmbedDim, cancel_);
    if (alone.answer == ServerAnswer::kVectors) return std::move(alone.vectors.front());
    if (alone.answer == ServerAnswer::kWrongLength || alone.answer == ServerAnswer::kTimedOut) ask_ollama_ = false;
  }
  if (ask_llama_) {
    LlamaReply llama = ask_llama_server(client_, llama_base_, text, kEmbedDim, cancel_);
    if (llama.answer == ServerAnswer::kVectors) return std::move(llama.vector);
    if (llama.answer == ServerAnswer::kWrongLength || llama.answer == ServerAnswer::kTimedOut) ask_llama_ = false;
  }
  return embed_in_process(text);
}

std::optional<EmbeddingVector> AttemptEmbedder::embed_in_process(const std::string& text) {
  auto embedding = onnx_embed::wait_for_embedding(app_, text);
  // The length is checked here too, because the in-process model's output has not been through
  // read_vector.
  if (!embedding || embedding->size() != kEmbedDim) return std::nullopt;
  return std::move(*embedding);
}

}  // namespace kestro::agent
