// Where an embedding attempt gets its chunk vectors: Ollama's embedding
// endpoint (the whole batch in one request, then one text at a time),
// llama-server's OpenAI-style endpoint, and the in-process sentence
// embedder. Every vector must have exactly the dimension asked for; anything
// else from a backend counts as no answer and the next one is tried.
//
// Blocking: the requests go one after another through one HTTP client per
// attempt, whose time-outs run on the runtime's scheduler; the in-process
// embedder is awaited. Call from the blocking pool or another thread that
// may block, never from a task thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "db/embedding_size.h"
#include "net/http_client.h"
#include "shell/app_handle.h"

namespace kestro::agent {

using EmbeddingVector = std::vector<float>;

// The model name asked of Ollama and the length every chunk vector has.
inline constexpr std::string_view kEmbedModel = "all-minilm:v2";
inline constexpr std::size_t kEmbedDim = db::kEmbeddingDim;

inline constexpr auto kOllamaEmbedTimeout = std::chrono::seconds(60);
inline constexpr auto kLlamaEmbedTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kLlamaEmbedPath = "/v1/embeddings";

// How a server's answer was judged; the attempt stops asking a server that
// timed out or answers vectors of another length (another model behind the
// address), since every further text would cost the same wait for nothing.
enum class ServerAnswer { kVectors, kRefused, kWrongLength, kTimedOut };

struct OllamaReply {
  ServerAnswer answer = ServerAnswer::kRefused;
  std::vector<EmbeddingVector> vectors;  // one per text, when kVectors
};

// One Ollama request for `texts` at `ollama_base` + "/api/embed", judged.
OllamaReply ask_ollama(net::HttpClient& client, std::string_view ollama_base, std::span<const std::string> texts,
                       std::size_t dimension, const CancelToken& cancel = {});

// One vector per text in order, or nothing: a transport failure, a time-out,
// a status outside 200..299, a body that is not JSON, an "embeddings" array
// of another length than the texts, an element that is not an array of
// numbers, or one of another length than `dimension`.
std::optional<std::vector<EmbeddingVector>> request_embeddings(net::HttpClient& client, std::string_view ollama_base,
                                                               std::span<const std::string> texts,
                                                               std::size_t dimension);

struct LlamaReply {
  ServerAnswer answer = ServerAnswer::kRefused;
  EmbeddingVector vector;
};

// One llama-server request for `text` at `llama_base` + "/v1/embeddings":
// the first element of "data", its "embedding" of exactly `dimension` numbers.
LlamaReply ask_llama_server(net::HttpClient& client, std::string_view llama_base, std::string_view text,
                            std::size_t dimension, const CancelToken& cancel = {});

// The embedding backends of one attempt: the two addresses as they are now
// in the environment (OLLAMA_HOST, LLAMA_SERVER_HOST, unchanged, paths
// appended as they are) and one client for all its requests.
class AttemptEmbedder {
 public:
  AttemptEmbedder(const shell::AppHandle& app, CancelToken cancel);
  AttemptEmbedder(const AttemptEmbedder&) = delete;
  AttemptEmbedder& operator=(const AttemptEmbedder&) = delete;

  // One vector of kEmbedDim values per text, in order: the batch at Ollama;
  // when that fails, per text Ollama alone, llama-server, then the
  // in-process embedder. Nothing as soon as one text gets no vector from
  // any of them (the texts after it are not tried).
  std::optional<std::vector<EmbeddingVector>> embed_batch(std::span<const std::string> texts);

 private:
  std::optional<EmbeddingVector> embed_one(const std::string& text);
  std::optional<EmbeddingVector> embed_in_process(const std::string& text);

  shell::AppHandle app_;
  CancelToken cancel_;
  std::string ollama_base_;
  std::string llama_base_;
  net::HttpClient client_;
  bool ask_ollama_ = true;
  bool ask_llama_ = true;
};

}  // namespace kestro::agent
