// The chat model the local runtime serves and the context window it serves
// it with: the user's stored choices in the configuration store, with the
// memory-based defaults whenever there is no usable choice.
//
// The readers never fail: a missing pool, a missing row, a sealed value that
// does not open or a database error all give the default. They block on the
// database (call them off the runtime's task threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "db/pool.h"
#include "endpoints/endpoints.h"
#include "platform/credential_store.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::llm {

inline constexpr std::string_view kActiveChatModelKey = "active_chat_model";
inline constexpr std::string_view kContextSizeKey = "llama_ctx_size";
inline constexpr std::uint32_t kOfferedContextSizes[] = {8192, 16384, 32768};

// The stored choice, or the memory default of the cached memory figure.
std::string load_active_chat_model(const db::DbPool& pool, platform::CredentialStore& store);
// The same, finding the pool in the managed state (the default before it is
// registered).
std::string resolve_active_chat_model(const shell::AppHandle& app);

// {"active","override","tier_default"} for a stored choice and a memory size.
json::Value active_model_reply(const std::optional<std::string>& stored, std::uint64_t ram_mb);
// The offers of this memory size as a JSON array of ChatModelOffer objects.
json::Value offered_models_reply(std::uint64_t ram_mb);

// An optional "+", then ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_context_size(std::string_view text);
// 8192 below 12288 MiB of memory, 16384 from there on.
std::uint32_t memory_default_context_size(std::uint64_t ram_mb);
// The stored setting (trimmed of Unicode white space) when it is an offered
// size, else the memory default.
std::uint32_t effective_context_size(const std::optional<std::string>& setting, std::uint64_t ram_mb);
// The stored setting text, or nothing (also before the pool is registered).
std::optional<std::string> read_ctx_size_config(const shell::AppHandle& app);

// The get_context_window reply for these readings ("running": the size
// llama-server serves, or nothing).
json::Value context_window_reply(const std::optional<std::string>& setting, std::uint64_t ram_mb,
                                 const std::string& model, std::optional<std::uint32_t> running);

// get_active_model, offered_chat_models, set_active_model,
// get_context_window and set_context_window.
Status register_model_setting_commands(shell::CommandRegistry& registry);

}  // namespace kestro::llm
