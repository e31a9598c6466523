// Where the GGUF file of an Ollama model is: the path in the "FROM" line of
// the model's modelfile (POST /api/show), or, when Ollama cannot say, the
// blob in Ollama's model folder named by the model's digest (GET /api/tags).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "shell/app_handle.h"

namespace kestro::llm {

inline constexpr int kShowAttempts = 5;
inline constexpr auto kShowTimeout = std::chrono::seconds(5);
inline constexpr auto kShowRetryPause = std::chrono::seconds(3);
inline constexpr auto kTagsTimeout = std::chrono::seconds(5);

// The first line of a modelfile that reads "FROM " followed by an existing
// path (trimmed); lines naming a model rather than a path are passed over.
std::optional<std::string> modelfile_gguf_path(std::string_view modelfile);

// The digest of the first /api/tags entry named `tag`, or `tag` followed by
// ":" and a version; nothing when there is none or its digest is no text.
std::optional<std::string> tags_digest(const json::Value& tags, std::string_view tag);

// The blob file of a digest in Ollama's model folder ("sha256:…" is stored
// as "sha256-…"); nothing without a model folder.
std::optional<std::filesystem::path> blob_path(std::string_view digest);

// The whole lookup: up to five /api/show attempts 3 s apart (pauses on the
// runtime's scheduler), then the /api/tags blob. Blocks the calling thread.
std::optional<std::string> resolve_gguf_path(const shell::AppHandle& app, std::string_view tag);

}  // namespace kestro::llm
