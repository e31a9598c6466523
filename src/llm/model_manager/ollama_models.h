// The local model server's installed models as the start-up and the model
// downloads see them, and the one-download-at-a-time lock.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::llm {

// Held by the one model download running; taken by compare-and-exchange,
// never waited for. Free at start.
struct ModelPullLock {
  std::atomic<bool> held{false};
};

// The names of GET {ollama_host}/api/tags (5 s time-out), in order; nothing
// when the request fails, the status is not 2xx, the body is not JSON or
// "models" is not an array. Blocks the calling thread.
std::optional<std::vector<std::string>> list_ollama_models();

// Whether the server lists `tag` (or `tag` with a ":" variant); false also
// when the list cannot be fetched. Blocks the calling thread.
bool check_model_installed(std::string_view tag);

}  // namespace kestro::llm
