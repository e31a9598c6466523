// The chat stream and the prompt cache warm-up against the real llama-server
// that the setup script builds and places beside the executables, serving
// the tiny random-weight model it generates (its answers are gibberish, but
// it speaks the whole protocol).
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/goal_plan.h"
#include "llm/inference/local_chat.h"
#include "llm/inference/prompt_cache.h"
#include "llm/prompts/prompts.h"
#include "net/http_client.h"
#include "query/orchestrator/query_rewrite.h"
#include "tests/support/inference_test_support.h"
#include "tests/support/llama_server.h"
#include "tests/support/temp_dir.h"
#include "text/unicode.h"

namespace kestro::llm {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using kestro::testing::ScopedEnv;
using testing::messages_at;
using testing::user_says;

fs::path llama_server_program() { return kestro::testing::build_bin_dir() / "llama-server"; }
fs::path llama_server_model() {
  const char* deps = std::getenv("KESTRO_DEPS_DIR");
  return fs::path(deps != nullptr ? deps : ".deps") / "models" / "tiny-llama.gguf";
}

// One llama-server for the suite, stopped with it.
using kestro::testing::LlamaServer;

class RealLlamaServerTest : public testing::InferenceTest {
 protected:
  static void SetUpTestSuite() { server_ = new LlamaServer(llama_server_program(), llama_server_model()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(llama_server_program())) << "run scripts/setup.sh: " << llama_server_program();
    ASSERT_TRUE(fs::exists(llama_server_model())) << "run scripts/setup.sh: " << llama_server_model();
    ASSERT_TRUE(server_->failure().empty()) << server_->failure();
  }

  static LlamaServer* server_;
};

LlamaServer* RealLlamaServerTest::server_ = nullptr;

TEST_F(RealLlamaServerTest, StreamsPiecesWhoseConcatenationIsTheAnswer) {
  ScopedEnv url("LLAMA_SERVER_URL", server_->url());
  // The dated persona: the longest system prompt the program sends.
  Pending answer;
  stream_local_chat(app_, "q-1", current_date_text(llm::kDefaultPersonaPrompt), user_says("Say hello."), 0.0, 8,
                    answer.callback());
  auto result = answer.future.get();
  ASSERT_TRUE(result) << result.error().message;
  std::string joined;
  const auto events = events_->events();
  ASSERT_GE(events.size(), 1u);
  for (const auto& e : events) {
    ASSERT_EQ(e.name, "chat-token");
    ASSERT_EQ(e.payload["q"].as_str(), "q-1");
    joined += std::string(*e.payload["t"].as_str());
  }
  EXPECT_EQ(joined, *result);
  EXPECT_TRUE(messages_at(log_.sink(), log::Level::kWarn).empty());
}

TEST_F(RealLlamaServerTest, AnOversizedPromptIsDiagnosedWithTheServersSlots) {
  ScopedEnv url("LLAMA_SERVER_URL", server_->url());
  std::string huge;
  for (int i = 0; i < 3000; ++i) huge += "lorem ipsum ";
  Pending answer;
  stream_local_chat(app_, "q-2", "sys", user_says(huge), 0.0, 8, answer.callback());
  auto result = answer.future.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("OLLAMA_ERROR 400 Bad Request: {")) << result.error().message;
  auto warnings = messages_at(log_.sink(), log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(", max_tokens 8, other slots busy: 0 — error body of "), std::string::npos) << warnings[0];
  EXPECT_EQ(events_->size(), 0u);
}

TEST_F(RealLlamaServerTest, WarmsBothPromptPrefixes) {
  ScopedEnv host("LLAMA_SERVER_HOST", server_->url());
  std::promise<void> ended;
  warm_prompt_caches(app_, [&] { ended.set_value(); });
  ended.get_future().get();
  auto infos = messages_at(log_.sink(), log::Level::kInfo);
  ASSERT_EQ(infos.size(), 2u) << log_.sink().text();
  EXPECT_TRUE(infos[0].starts_with("[chat] system prompt cache warmed in ")) << infos[0];
  EXPECT_TRUE(infos[1].starts_with("[query_rewrite] prompt cache warmed in ")) << infos[1];
}

TEST_F(RealLlamaServerTest, AnswersTheFollowUpRewriteRequest) {
  const std::vector<chat::ChatTurn> weather = {{"user", "what is the weather in Paris today?"},
                                               {"assistant", "Sunny, 24°C."}};
  net::HttpClient client;
  auto reply = client.fetch(net::post_json(server_->url() + "/v1/chat/completions",
                                           query::rewrite_request_body("and London?", weather), 60s));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto body = json::parse(reply->body);
  ASSERT_TRUE(body) << reply->body;
  EXPECT_TRUE((*body)["choices"][0]["message"]["content"].is_string()) << reply->body;

  // Through the rewrite itself: whatever the tiny model says, the effective
  // query is its answer or the fallback, and nothing failed on the way.
  ScopedEnv host("LLAMA_SERVER_HOST", server_->url());
  log::CaptureScope log(log::Level::kDebug);
  RealScheduler scheduler;
  const std::string effective = query::rewrite_follow_up(scheduler, "and London?", weather);
  EXPECT_FALSE(effective.empty());
  const std::string text = log.sink().text();
  for (const char* failure : {"request error", "timed out", "HTTP ", "JSON parse error"}) {
    EXPECT_EQ(text.find(failure), std::string::npos) << text;
  }
}

TEST_F(RealLlamaServerTest, AnswersTheAgentsPlanningCall) {
  // The planning loop's call sends no token limit: the server answers with
  // whatever the model it has loaded writes, which the test server caps.
  ScopedEnv host("LLAMA_SERVER_HOST", server_->url());
  RealScheduler scheduler;
  auto reply = agent::call_chat_llm(
      scheduler, CancelToken(),
      {{"system", std::string(agent::kPlanningPrompt)}, {"user", "compare the prices of two laptops"}},
      agent::kPlanningTemperature);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, text::trim_white_space(*reply));
}

}  // namespace
}  // namespace kestro::llm
