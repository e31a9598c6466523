// The context sizes offered to the user, each with the memory its key-value
// cache would take for the current model. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json/record.h"

namespace kestro::llm {

// The key-value cache bytes per token of context of the models with an
// estimate (exact, case-sensitive tag); nothing for every other tag.
std::optional<std::uint64_t> kv_bytes_per_token(std::string_view tag);

// floor(size * per_token_bytes / 2^20): the key-value cache in MiB. Exact for
// every input; a figure beyond 64 bits (only absurd per-token sizes reach it)
// is held at the largest 64-bit value instead of wrapping round.
std::uint64_t kv_cache_mib(std::uint32_t size, std::uint64_t per_token_bytes);

// {"kv_mb": MiB or null without a per-token figure, "size": size}.
json::Value context_window_choice(std::uint32_t size, std::optional<std::uint64_t> per_token_bytes);

// One choice per offered size, in order.
json::Array collect_context_window_choices(std::span<const std::uint32_t> sizes,
                                           std::optional<std::uint64_t> per_token_bytes);

}  // namespace kestro::llm
