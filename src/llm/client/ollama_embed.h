// The one client of Ollama's embedding endpoint: the request to
// "/api/embed" and the reading of the vectors in its reply. Callers keep
// their own model, address, time limit, cancellation and judgement of the
// vectors (how many, how long).
//
// Pure: any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"

namespace kestro::net {
struct HttpRequest;
}

namespace kestro::llm_client {

inline constexpr std::string_view kOllamaEmbedPath = "/api/embed";

// A POST of {"model": model, "input": input} (one text, or an array of
// texts) to `ollama_base` followed by "/api/embed", with `timeout` on the
// whole exchange.
net::HttpRequest ollama_embed_request(std::string_view ollama_base, std::string_view model, json::Value input,
                                      Duration timeout);

// The "embeddings" array of a reply body; nothing when the body is not JSON
// or holds no array there.
std::optional<json::Array> reply_embeddings(std::string_view body);

// What a value that is not a number does to the vector it stands in.
enum class NonNumbers {
  kRefuse,  // there is no vector
  kSkip,    // it is left out
};

// One element of "embeddings" as a vector: its numbers in order, each turned
// into the nearest double and then into single precision (saturating beyond
// the float range). Nothing when the element is not an array, or, with
// kRefuse, when one of its values is not a number.
std::optional<std::vector<float>> embedding_floats(const json::Value& element, NonNumbers non_numbers);

}  // namespace kestro::llm_client
