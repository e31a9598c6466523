// The embedding request of intent memory: one text sent to the local Ollama
// server's "nomic-embed-text" model, one vector back. No vector means the
// server was unavailable or answered unusably; nothing is logged.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace kestro::net {
class HttpClient;
}

namespace kestro::intent_memory {

inline constexpr std::string_view kEmbedModel = "nomic-embed-text";
inline constexpr Duration kIntentEmbedLimit = std::chrono::seconds(5);

using Embedding = std::vector<float>;

// The first vector of an /api/embed reply body: "embeddings" must be a
// non-empty array whose first element is an array; its numbers in order,
// each rounded to single precision (other elements are skipped, so an empty
// first array gives an empty vector). Nothing for anything else.
std::optional<Embedding> embedding_from_reply(std::string_view body);

// POST {ollama_host}/api/embed with a limit on the whole exchange (5 s for
// intent memory), on the client's scheduler. `done` runs once, on the
// client's network thread: keep it short.
void embed_with_ollama(net::HttpClient& client, std::string_view text,
                       std::function<void(std::optional<Embedding>)> done, Duration limit = kIntentEmbedLimit);

// The same, waiting for the answer (blocking threads only).
std::optional<Embedding> embed_with_ollama(net::HttpClient& client, std::string_view text,
                                           Duration limit = kIntentEmbedLimit);

}  // namespace kestro::intent_memory
