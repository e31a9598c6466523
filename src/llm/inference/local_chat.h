// The chat answer from the local llama-server, streamed: one POST to its
// "/v1/chat/completions" (address from the LLAMA_SERVER_URL setting, read
// for every request) whose server-sent event stream is forwarded piece by
// piece to the window as "chat-token" events and handed back whole.
//
// A server that refuses connections (still starting) is tried five times
// with 3 s between attempts; the first refusal also tells the window that
// the model is loading. An error status is diagnosed in the log with the
// prompt size, the token limit and how many other server slots are busy.
// The waits and every time-out run on the scheduler of the application's
// runtime, so tests drive them with a manual clock.
//
// Asynchronous: the call returns at once and `done` runs once, on a task
// thread of the runtime (not at all when the runtime stops first). Each call
// has its own HTTP client and buffers; calls share nothing. Failures are
// texts beginning "OLLAMA_UNREACHABLE", "OLLAMA_ERROR", "OLLAMA_EMPTY" or
// "STREAM_ERR".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/result.h"
#include "shell/app_handle.h"

namespace kestro::llm {

inline constexpr std::string_view kInferenceLogTarget = "kestro_desktop::llm::inference";

inline constexpr std::string_view kChatTokenEvent = "chat-token";
inline constexpr std::string_view kModelLoadingEvent = "model-loading";
inline constexpr std::string_view kResumingModel = "resuming...";

inline constexpr std::string_view kEngineStartingText =
    "OLLAMA_UNREACHABLE: AI engine is starting up. Please wait a moment and try again. If this persists, restart "
    "KESTRO.";
inline constexpr std::string_view kEngineSlowText =
    "OLLAMA_UNREACHABLE: AI engine is taking longer than expected. Try again in a moment.";

inline constexpr int kChatConnectAttempts = 5;
inline constexpr auto kChatRetryWait = std::chrono::seconds(3);
inline constexpr auto kChatConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kChatRequestTimeout = std::chrono::seconds(300);
inline constexpr auto kSlotsTimeout = std::chrono::seconds(2);

using ChatDone = std::function<void(Result<std::string>)>;

// The "chat-token" payload {"q": q, "t": piece}.
json::Value chat_token_payload(std::string_view q, std::string_view piece);

// The messages of a chat request: {"role": "system", "content": prompt}, then
// `messages` unchanged.
json::Array with_system_message(std::string_view system_prompt, json::Array messages);

// Sends `system_prompt` and then `messages` (JSON chat messages, sent
// unchanged) and streams the answer; `temperature` is sent only when given.
// On success every non-empty piece has been emitted and the result is their
// concatenation, untrimmed; an answer of reasoning only comes back (and is
// emitted once) as the thinking-only text.
void stream_local_chat(const shell::AppHandle& app, std::string q, std::string system_prompt, json::Array messages,
                       std::optional<double> temperature, std::uint32_t max_tokens, ChatDone done);

// "Current date: Monday, March 1, 2027.\n\n" + tail, today in the local time
// zone of the machine, with English names.
std::string current_date_text(std::string_view tail, const Clock& clock = system_clock());

}  // namespace kestro::llm
