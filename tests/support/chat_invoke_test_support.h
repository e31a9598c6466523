// What the question path's program tests share: a scripted llama-server's
// streamed answers, the chat requests it received, the command's payload and
// the event lines of the served program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "query/pipeline/web_context.h"
#include "tests/support/fake_http_server.h"

namespace kestro::query {

inline constexpr std::string_view kChatPath = "/v1/chat/completions";

// No search service answers in these programs (their proxies refuse), so a
// Search question that may go to the web carries the failure note as a
// context block.
inline std::string web_failed_block() { return "\n### WEB_SEARCH_STATUS\n" + std::string(kWebSearchFailedText) + "\n"; }

// The user text the model gets: the context blocks, an empty line, the question.
inline std::string with_context(std::string_view blocks, std::string_view question) {
  return std::string(blocks) + "\n\n" + std::string(question);
}

// A llama-server answer streamed as server-sent events, one per piece.
inline testing::FakeResponse streamed(const std::vector<std::string>& pieces) {
  std::string body;
  for (const auto& piece : pieces) {
    body += R"(data: {"choices":[{"delta":{"content":)" + json::Value(piece).dump() + "}}]}\n\n";
  }
  body += "data: [DONE]\n\n";
  testing::FakeResponse response = testing::FakeResponse::text(body);
  response.headers = {{"Content-Type", "text/event-stream"}};
  return response;
}

// The chat requests the fake received, as JSON.
inline std::vector<json::Value> chat_requests(const testing::FakeHttpServer& server) {
  std::vector<json::Value> out;
  for (const auto& request : server.requests()) {
    if (request.path != kChatPath) continue;
    auto body = json::parse(request.body);
    EXPECT_TRUE(body) << request.body;
    if (body) out.push_back(std::move(*body));
  }
  return out;
}

// submit_query answers the payload object: its text as invoke printed it.
inline std::string payload_text(const std::string& out) {
  auto payload = json::parse(out);
  if (!payload || !payload->is_object()) return "not a JSON object: " + out;
  return out;
}

inline std::string system_prompt_of(const json::Value& request) {
  const auto* text = request["messages"][0]["content"].if_string();
  return text != nullptr ? *text : "";
}

// One event as the served program writes it on standard error.
inline std::string event_line(std::string_view event, const std::string& payload) {
  return R"({"event":")" + std::string(event) + R"(","payload":)" + payload + "}";
}

}  // namespace kestro::query
