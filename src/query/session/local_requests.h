// The requests of the session memory: a non-streamed chat completion
// POSTed to llama_server_url + "/v1/chat/completions" with a fresh HTTP
// client, a time limit on the whole exchange measured on the runtime's clock
// and the job's cancellation token (cancelling ends the request at once).
// It blocks: call it on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json/record.h"
#include "base/result.h"
#include "base/runtime.h"

namespace kestro::net {
struct HttpResponse;
}

namespace kestro::query_session {

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";

// {"role": role, "content": content}.
json::Value chat_message(std::string_view role, std::string_view content);

// The reply, whatever its status, or the transport's failure (time-out and
// cancellation included).
Result<net::HttpResponse> post_local_completion(Runtime& runtime, const json::Value& body, Duration timeout,
                                                const CancelToken& cancel);

// The text at choices[0].message.content of a reply body when it is a JSON
// text, else the empty text; nothing when the body is not JSON.
std::optional<std::string> completion_content(std::string_view body);

}  // namespace kestro::query_session
