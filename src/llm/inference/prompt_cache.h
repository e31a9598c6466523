// The prompt cache warm-up: after llama-server has come up with a model, two
// minimal completions (one token, temperature 0, "cache_prompt") whose
// prompts begin exactly as the question path's two kinds of request do, the
// dated persona of the chat request and the instructions of the follow-up
// rewrite, so the server has evaluated and kept both prefixes before the
// first real question. The requests go one after the other to
// LLAMA_SERVER_HOST (read, untrimmed, at each), their replies are never read,
// and the outcome goes to the log only; nothing is retried or stored.
//
// Asynchronous: returns at once; the time-outs (180 s, then 120 s) run on the
// runtime's scheduler. `done`, when given, runs after the second request has
// ended, on the HTTP client's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "shell/app_handle.h"

namespace kestro::llm {

inline constexpr auto kChatWarmUpTimeout = std::chrono::seconds(180);
inline constexpr auto kRewriteWarmUpTimeout = std::chrono::seconds(120);

inline constexpr std::string_view kPipelineLogTarget = "kestro_desktop::query::pipeline";
inline constexpr std::string_view kOrchestratorLogTarget = "kestro_desktop::orchestrator";

// The two request bodies, as sent.
json::Value chat_warm_up_body(const Clock& clock);
json::Value rewrite_warm_up_body();

void warm_prompt_caches(const shell::AppHandle& app, std::function<void()> done = {});

}  // namespace kestro::llm
