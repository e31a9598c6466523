// The UI command of intent memory: query_pair_similarity, the cosine
// similarity of two texts' embeddings.
#pragma once

#include <optional>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "shell/dispatch.h"

namespace kestro::intent_memory {

// The similarity as a JSON number in the shortest form that reads back as
// the same single-precision value; null when it is not finite.
json::Value similarity_value(float similarity);

// Embeds both texts with two requests at once (on the runtime's scheduler)
// and answers their similarity, or null when either gave no vector. Never
// fails and touches no table. Blocks until both requests end.
json::Value query_pair_similarity(const shell::AppHandle& app, std::string_view a, std::string_view b);

Status register_intent_memory_commands(shell::CommandRegistry& registry);

}  // namespace kestro::intent_memory
