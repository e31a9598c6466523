// The one client of llama-server's OpenAI-style chat completions: where the
// server listens, the request to "/v1/chat/completions" with the fields every
// local request shares, and the reading of the answer at
// choices[0].message.content. Each caller keeps its own body fields, time
// limit, cancellation and reporting; an HTTP error status is a reply the
// caller judges, not a failure.
//
// The address is read from the environment afresh at each request. Building
// requests and reading replies are pure; post_chat_completion blocks (call it
// on the blocking pool or another thread that may block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json/record.h"
#include "base/result.h"

namespace kestro::net {
struct HttpRequest;
struct HttpResponse;
}  // namespace kestro::net

namespace kestro::llm_client {

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
// The longest reply a chat service may send (streamed or whole); a longer
// one fails its request as soon as it passes this.
inline constexpr std::size_t kMaxChatReplyBytes = std::size_t{16} << 20;

// Which setting names llama-server's address. The two are separate settings
// and each caller keeps the one it has always read.
enum class LlamaAddress {
  kServerUrl,   // LLAMA_SERVER_URL: the streamed chat answer and the session memory's requests
  kServerHost,  // LLAMA_SERVER_HOST: the goal plans, the prompt-cache warm-up and the follow-up rewrite
};

// The setting's value when set and valid UTF-8 (unchanged, even empty), else
// its default (endpoints::llama_server_url, endpoints::llama_server_host).
std::string llama_server_address(LlamaAddress setting);

// {"role": role, "content": content}.
json::Value chat_message(std::string_view role, std::string_view content);

// What a request asks for beside its messages. A field that is not set is
// not sent; "stream" is always sent.
struct CompletionOptions {
  bool stream = false;
  // Sent as given, so each caller keeps the number's written form (0, 0.0,
  // the shortest single-precision form).
  std::optional<json::Value> temperature{};
  std::optional<std::uint32_t> max_tokens{};
  bool cache_prompt = false;
};

// The request body: the messages, the options and thinking switched off
// ("chat_template_kwargs": {"enable_thinking": false}). No model is named:
// the server answers with the one it was started on.
json::Value chat_completion_body(json::Array messages, const CompletionOptions& options);

// A POST of `body` (JSON text) to the setting's address followed by
// "/v1/chat/completions", with `timeout` on the whole exchange.
net::HttpRequest chat_completion_request(LlamaAddress setting, std::string body, Duration timeout);

// Sends that request with a client of its own, whose time-out runs on
// `scheduler`, and waits: the reply whatever its status, or the transport's
// failure (time-out and cancellation included; cancelling `cancel` ends the
// request at once).
Result<net::HttpResponse> post_chat_completion(Scheduler& scheduler, LlamaAddress setting, std::string body,
                                               Duration timeout, const CancelToken& cancel = {});

// The answer of a reply body: the text at choices[0].message.content, or
// nullopt when any step of that path is missing or the content is not a
// string; the reader's error when the body is not JSON.
Result<std::optional<std::string>> completion_content(std::string_view body);

}  // namespace kestro::llm_client
