// submit_query through the built program (`serve` from a private home, each
// question a `kestro_desktop invoke`), answered by fake model servers on
// loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "llm/inference/local_chat.h"
#include "query/prompts/prompts.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"

namespace kestro::query {
namespace {

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::ServedProgram;

constexpr std::string_view kChatPath = "/v1/chat/completions";

FakeResponse streamed(const std::vector<std::string>& pieces) {
  std::string body;
  for (const auto& piece : pieces) {
    body += R"(data: {"choices":[{"delta":{"content":)" + json::Value(piece).dump() + "}}]}\n\n";
  }
  body += "data: [DONE]\n\n";
  FakeResponse response = FakeResponse::text(body);
  response.headers = {{"Content-Type", "text/event-stream"}};
  return response;
}

// The chat requests the fake received, as JSON.
std::vector<json::Value> chat_requests(const FakeHttpServer& server) {
  std::vector<json::Value> out;
  for (const auto& request : server.requests()) {
    if (request.path != kChatPath) continue;
    auto body = json::parse(request.body);
    EXPECT_TRUE(body) << request.body;
    if (body) out.push_back(std::move(*body));
  }
  return out;
}

// submit_query answers a JSON string holding the payload's JSON text.
std::string payload_text(const std::string& out) {
  auto outer = json::parse(out);
  if (!outer || !outer->is_string()) return "not a JSON string: " + out;
  return *outer->if_string();
}

std::string system_prompt_of(const json::Value& request) {
  const auto* text = request["messages"][0]["content"].if_string();
  return text != nullptr ? *text : "";
}

std::string event_line(std::string_view event, const std::string& payload) {
  return R"({"event":")" + std::string(event) + R"(","payload":)" + payload + "}";
}

// (role, content, model_used, citations_json) of a session's rows, oldest first.
std::vector<std::string> rows_of(const db::DbPool& pool, const std::string& session) {
  auto connection = pool.acquire();
  EXPECT_TRUE(connection);
  if (!connection) return {};
  auto rows = (*connection)->query(
      "SELECT role, content, model_used, COALESCE(citations_json, 'NULL') AS citations FROM chat_messages "
      "WHERE session_id = ?1 ORDER BY id",
      session);
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  for (const auto& row : rows ? *rows : std::vector<db::Row>{}) {
    out.push_back(row.text("role").value_or("?") + "|" + row.text("content").value_or("?") + "|" +
                  row.text("model_used").value_or("?") + "|" + row.text("citations").value_or("?"));
  }
  return out;
}

std::string session_type_of(const db::DbPool& pool, const std::string& session) {
  auto connection = pool.acquire();
  if (!connection) return "?";
  auto rows = (*connection)->query("SELECT session_type FROM chat_session_meta WHERE session_id = ?1", session);
  if (!rows || rows->empty()) return "(none)";
  return rows->front().text("session_type").value_or("?");
}

TEST(SubmitQueryInvokeTest, TheLocalModelsAnswerIsStreamedStoredAndSent) {
  FakeHttpServer llama;
  llama.route("POST", std::string(kChatPath), streamed({"Hello", " **world**"}));
  ServedProgram program({.env = {{"LLAMA_SERVER_URL", llama.url()}}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  auto active = json::parse(program.invoke("get_active_model", "{}").out);
  ASSERT_TRUE(active);
  const std::string model = *(*active)["active"].if_string();

  auto answer = program.invoke("submit_query", R"({"text":"Hello there","sessionId":"s1"})");
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  const std::string expected =
      R"({"citations":[],"model":")" + model + R"(","response":"Hello **world**","session_id":"s1"})";
  EXPECT_EQ(payload_text(answer.out), expected);
  EXPECT_TRUE(program.wait_for_err(event_line("chat-token", R"({"q":"s1","t":"Hello"})")));
  EXPECT_TRUE(program.wait_for_err(event_line("chat-token", R"({"q":"s1","t":" **world**"})")));
  EXPECT_TRUE(program.wait_for_err(event_line("chat-complete", expected))) << program.err();

  auto requests = chat_requests(llama);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["max_tokens"].dump(), "384");
  EXPECT_EQ(requests[0]["temperature"].dump(), "null");  // not sent without a persona's
  EXPECT_TRUE(system_prompt_of(requests[0]).starts_with("Current date: "));
  EXPECT_TRUE(system_prompt_of(requests[0]).ends_with("\n\n" + std::string(kDefaultPersonaPrompt)));
  EXPECT_EQ(requests[0]["messages"][1].dump(), R"({"content":"Hello there","role":"user"})");
  EXPECT_EQ(requests[0]["messages"].if_array()->size(), 2u);

  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(session_type_of(*pool, "s1"), "chat");
  EXPECT_EQ(rows_of(*pool, "s1"), (std::vector<std::string>{"user|Hello there|" + model + "|NULL",
                                                            "assistant|Hello **world**|" + model + "|NULL"}));

  // A later question of the session with another type keeps the stored
  // type but is asked with its own; an active persona gives the prompt and
  // the temperature.
  auto created = program.invoke(
      "overlay_create", R"({"id":"p1","name":"Terse","systemPrompt":"Answer in one line.","temperature":0.25})");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  ASSERT_EQ(program.invoke("overlay_activate", R"({"id":"p1"})").exit_code, 0);
  answer = program.invoke("submit_query", R"({"text":"And now?","sessionId":"s1","sessionType":"KNOWLEDGE"})");
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  answer = program.invoke("submit_query",
                          R"({"text":"Plan it","sessionId":"s2","sessionType":"Planning","stream":false})");
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  requests = chat_requests(llama);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(system_prompt_of(requests[1]).ends_with("\n\nAnswer in one line." +
                                                      std::string(session_mode_text("knowledge"))));
  EXPECT_TRUE(system_prompt_of(requests[2]).ends_with("\n\nAnswer in one line." +
                                                      std::string(session_mode_text("planning"))));
  EXPECT_EQ(requests[2]["temperature"].dump(), "0.25");
  EXPECT_EQ(session_type_of(*pool, "s1"), "chat");
  EXPECT_EQ(session_type_of(*pool, "s2"), "planning");
  EXPECT_EQ(rows_of(*pool, "s1").size(), 4u);
}

TEST(SubmitQueryInvokeTest, FailuresAnswerTheirTextAndACloudAnswerComesWhole) {
  FakeHttpServer cloud;
  FakeResponse reply = FakeResponse::json(R"({"choices":[{"message":{"content":"  The cloud says hi.\n"}}]})");
  cloud.route("POST", std::string(kChatPath), reply);
  ServedProgram program({.env = {{"LLAMA_SERVER_URL", "http://127.0.0.1:" + std::to_string(testing::free_port())},
                                 {"KESTRO_TEST_CLOCK_SCALE", "1000"}},
                         .home = nullptr});
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;

  // Nothing listens where llama-server should: five attempts, then the
  // engine's text; no rows, no "chat-complete".
  auto answer = program.invoke("submit_query", R"({"text":"Anyone there?","sessionId":"down"})");
  EXPECT_EQ(answer.exit_code, 1);
  EXPECT_EQ(answer.out, llm::kEngineStartingText);
  EXPECT_TRUE(program.wait_for_log("(attempt 4/5)"));
  EXPECT_EQ(program.log_text().find("(attempt 5/5)"), std::string::npos);
  EXPECT_TRUE(rows_of(*pool, "down").empty());
  EXPECT_EQ(session_type_of(*pool, "down"), "chat");

  // A cloud provider: one piece, the route model's name.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"chat_provider", "openai_compat"}, {"chat_api_base_url", cloud.url("/v1")}, {"chat_api_key", "sk-test-1234"}}) {
    json::Value args;
    args.member("key") = key;
    args.member("value") = value;
    ASSERT_EQ(program.invoke("config_set", args.dump()).exit_code, 0) << key;
  }
  answer = program.invoke("submit_query", R"({"text":"Hi cloud","sessionId":"c1"})");
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  const std::string expected =
      R"({"citations":[],"model":"llama3.1:8b","response":"The cloud says hi.","session_id":"c1"})";
  EXPECT_EQ(payload_text(answer.out), expected);
  EXPECT_TRUE(program.wait_for_err(event_line("chat-complete", expected)));
  EXPECT_EQ(testing::occurrences(program.err(), R"({"event":"chat-token","payload":{"q":"c1")"), 1u);
  EXPECT_EQ(rows_of(*pool, "c1"), (std::vector<std::string>{"user|Hi cloud|llama3.1:8b|NULL",
                                                            "assistant|The cloud says hi.|llama3.1:8b|NULL"}));

  // The answer's row cannot be written: the database's text, the question's
  // row stays, nothing is sent.
  ASSERT_TRUE(pool->execute_batch(
      "CREATE TRIGGER refuse_answers BEFORE INSERT ON chat_messages WHEN NEW.role = 'assistant' "
      "BEGIN SELECT RAISE(ABORT, 'no room for answers'); END"));
  answer = program.invoke("submit_query", R"({"text":"Once more","sessionId":"c2"})");
  EXPECT_EQ(answer.exit_code, 1);
  EXPECT_NE(answer.out.find("no room for answers"), std::string::npos) << answer.out;
  EXPECT_EQ(rows_of(*pool, "c2"), (std::vector<std::string>{"user|Once more|llama3.1:8b|NULL"}));
  EXPECT_EQ(program.err().find(R"("session_id":"c2")"), std::string::npos);
  EXPECT_EQ(program.err().find(R"("session_id":"down")"), std::string::npos);
}

}  // namespace
}  // namespace kestro::query
