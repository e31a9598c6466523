// The one entry through which the question path gets a chat answer: the
// configured chat provider decides between the local llama-server stream
// (stream_local_chat) and one non-streaming request to a cloud chat API, an
// OpenAI-compatible chat-completions service or the Anthropic messages API.
// Either way the answer reaches the window as "chat-token" events (a cloud
// answer as one event, trimmed) and comes back to the caller as text. A cloud
// service gets the system prompt without the persona's claim to run on the
// user's device.
//
// The settings are read from the configuration store at every call (a sealed
// API key comes back opened). The key is sent only in its request header: it
// is never logged, and where a cloud reply or a client error would carry it
// back into one of our error texts it is replaced by "[redacted]".
//
// Asynchronous: returns at once; `done` runs once on a task thread of the
// runtime. Cloud failures are texts beginning "CLOUD_UNREACHABLE",
// "CLOUD_ERROR", "CLOUD_PARSE" or "CLOUD_EMPTY"; the local provider's are
// stream_local_chat's. Nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "db/pool.h"
#include "llm/inference/local_chat.h"
#include "shell/app_handle.h"

namespace kestro::llm {

inline constexpr std::string_view kChatProviderKey = "chat_provider";
inline constexpr std::string_view kChatApiBaseUrlKey = "chat_api_base_url";
inline constexpr std::string_view kChatApiKeyKey = "chat_api_key";
inline constexpr std::string_view kChatModelOverrideKey = "chat_model_override";

inline constexpr std::string_view kOpenAiCompatProvider = "openai_compat";
inline constexpr std::string_view kClaudeProvider = "claude";

// The public OpenAI API, including its "/v1" path: the OpenAI-compatible
// base when none is configured.
inline constexpr std::string_view kDefaultOpenAiBaseUrl = "https://api.openai.com/v1";
// The Anthropic API's public address; KESTRO_ANTHROPIC_URL replaces it (a
// test's fake server).
inline constexpr std::string_view kAnthropicApiUrl = "https://api.anthropic.com";
inline constexpr const char* kAnthropicUrlVar = "KESTRO_ANTHROPIC_URL";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kDefaultClaudeModel = "claude-sonnet-4-6";
inline constexpr std::uint32_t kClaudeMaxTokens = 4096;
inline constexpr auto kCloudRequestTimeout = std::chrono::seconds(120);

inline constexpr std::string_view kCloudEmptyText = "CLOUD_EMPTY: no content in response";

// How an answer names what wrote it, read from the same settings as
// run_chat_inference: the local model's name `model` for the local engine;
// for a cloud service the model asked of it and the service, as
// "claude-sonnet-4-6 (Anthropic)" or "gpt-4o (api.openai.com)" (the base
// address's host, without any user name or password). Blocking (reads the
// settings).
inline constexpr std::string_view kClaudeServiceName = "Anthropic";
std::string chat_answer_label(const shell::AppHandle& app, const db::DbPool& pool, const std::string& model);

// `model` is the OpenAI-compatible model when chat_model_override is unset;
// `max_tokens` counts only for the local provider. The pool must be the
// application database's.
void run_chat_inference(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool, std::string q,
                        std::string model, std::string system_prompt, json::Array messages,
                        std::optional<double> temperature, std::uint32_t max_tokens, ChatDone done);

}  // namespace kestro::llm
