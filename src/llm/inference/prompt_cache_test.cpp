/*
 * Drives the two-request warm-up against a fake HTTP server and checks the bodies, their order,
 * the log lines and the time-outs. The fixture's clock moves only when a test advances it, so
 * elapsed times and limits come out exact without real waiting. Each test sets LLAMA_SERVER_HOST
 * before starting the warm-up, since the address is looked up as a request is built, and waits for
 * the `done` callback before its final checks of the log.
 */
#include "llm/inference/prompt_cache.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "llm/prompts/prompts.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/inference_test_support.h"
#include "tests/support/temp_dir.h"

namespace kestro::llm {
namespace {

using namespace std::chrono_literals;

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::Gate;
using kestro::testing::ScopedEnv;
using testing::messages_at;

constexpr std::string_view kOneToken = R"({"choices":[{"message":{"content":"x"}}]})";

class PromptCacheTest : public testing::InferenceTest {
 protected:
  PromptCacheTest() { clock_.set_now(SystemTime(std::chrono::seconds(1803902400))); }  // 2027-03-01 12:00 UTC

  // Runs the warm-up and waits for its end.
  void warm() {
    // The promise is a local captured by reference, which works because get() blocks until the
    // callback has run.
    std::promise<void> ended;
    warm_prompt_caches(app_, [&] { ended.set_value(); });
    ended.get_future().get();
  }

  std::vector<log::Record> records() { return log_.sink().records(); }

  // The expected date text depends on the local time zone, so the zone is fixed at UTC.
  ScopedEnv tz_{"TZ", "UTC0"};
  FakeHttpServer server_;
};

TEST_F(PromptCacheTest, SendsTheTwoPrefixesTheQuestionPathUses) {
  // Makes the C library take up the TZ value that the fixture has just set.
  tzset();
  ScopedEnv host("LLAMA_SERVER_HOST", server_.url());
  server_.route("POST", "/v1/chat/completions", FakeResponse::json(std::string(kOneToken)));
  warm();

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto chat = json::parse(requests[0].body);
  auto rewrite = json::parse(requests[1].body);
  ASSERT_TRUE(chat && rewrite);
  const std::string persona(llm::kDefaultPersonaPrompt);
  EXPECT_EQ((*chat)["messages"][0]["content"].as_str(), "Current date: Monday, March 1, 2027.\n\n" + persona);
  EXPECT_EQ((*chat)["messages"][0]["role"].as_str(), "system");
  EXPECT_EQ((*chat)["messages"][1]["content"].as_str(), "hi");
  EXPECT_EQ((*rewrite)["messages"][0]["content"].as_str(), llm::kQueryRewritePrompt);
  EXPECT_EQ((*rewrite)["messages"][1]["content"].as_str(),
            "Conversation:\nUser: what is the weather in Paris today?\nAssistant: Sunny, 24\xC2\xB0"
            "C.\nFollow-up: and London?\nStandalone question:");
  // With the messages removed from a copy, the rest is compared as one string, so an extra,
  // missing or changed setting in either body fails the test.
  for (const auto* body : {&*chat, &*rewrite}) {
    json::Value settings = *body;
    settings.if_object()->erase("messages");
    EXPECT_EQ(settings.dump(),
              R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1,)"
              R"("stream":false,"temperature":0})");
  }

  auto log = records();
  ASSERT_EQ(log.size(), 2u);
  // The clock stands still throughout this test, hence exactly 0 ms.
  EXPECT_EQ(log[0].message, "[chat] system prompt cache warmed in 0 ms");
  EXPECT_EQ(log[0].target, "kestro_desktop::query::pipeline");
  EXPECT_EQ(log[0].level, log::Level::kInfo);
  EXPECT_EQ(log[1].message, "[query_rewrite] prompt cache warmed in 0 ms");
  EXPECT_EQ(log[1].target, "kestro_desktop::orchestrator");
}

// The first reply is held while the clock moves 1500 ms. The second step takes its own starting
// time after that, so it reports 0 ms rather than 1500.
TEST_F(PromptCacheTest, EachRequestIsTimedOnItsOwn) {
  ScopedEnv host("LLAMA_SERVER_HOST", server_.url());
  FakeResponse held = FakeResponse::json(std::string(kOneToken));
  held.hold = std::make_shared<Gate>();
  // The sequence gets a copy of `held`, but the gate is shared through its pointer, so the release
  // further down frees the server's reply.
  server_.route_sequence("POST", "/v1/chat/completions", {held, FakeResponse::json(std::string(kOneToken))});
  std::promise<void> ended;
  warm_prompt_caches(app_, [&] { ended.set_value(); });
  // The clock may move only once the request has arrived. By then the starting time has been
  // taken, so the whole 1500 ms counts.
  server_.wait_for_requests(1);
  clock_.advance(1500ms);
  held.hold->release();
  ended.get_future().get();
  EXPECT_EQ(messages_at(log_.sink(), log::Level::kInfo),
            (std::vector<std::string>{"[chat] system prompt cache warmed in 1500 ms",
                                      "[query_rewrite] prompt cache warmed in 0 ms"}));
}

// An error status costs one warning and does not stop the chain: both cases expect two requests,
// whether or not the second one succeeds.
TEST_F(PromptCacheTest, FailuresAreLoggedAndTheSecondRequestStillGoes) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> replies;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"503 first",
       {FakeResponse::text("loading", 503), FakeResponse::json(std::string(kOneToken))},
       {"[chat] system prompt warm-up HTTP 503 Service Unavailable"}},
      {"both fail",
       {FakeResponse::text("", 500), FakeResponse::text("", 400)},
       {"[chat] system prompt warm-up HTTP 500 Internal Server Error", "[query_rewrite] warm-up HTTP 400 Bad Request"}},
  };
  ScopedEnv host("LLAMA_SERVER_HOST", server_.url());
  // The server's request list grows across the cases, so the expected count is a running total: 2
  // after the first case, 4 after the second.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the warnings of one out of the comparison for the next.
    log::CaptureScope capture;
    server_.route_sequence("POST", "/v1/chat/completions", c.replies);
    warm();
    sent += 2;
    EXPECT_EQ(server_.requests().size(), sent) << c.name;
    EXPECT_EQ(messages_at(capture.sink(), log::Level::kWarn), c.warnings) << c.name;
  }
}

// A trailing slash on the host stays, so joining it with the path gives "//v1/chat/completions".
// Routes are registered under that doubled slash, and a trimmed host would miss them.
TEST_F(PromptCacheTest, TheHostIsUsedUntrimmedAndReadAtEachRequest) {
  // The first server moves the setting to a second one while it answers.
  FakeHttpServer second;
  second.route("POST", "//v1/chat/completions", FakeResponse::json(std::string(kOneToken)));
  const std::string second_host = second.url() + "/";
  ScopedEnv host("LLAMA_SERVER_HOST", server_.url() + "/");
  // The variable changes before the first reply is returned, and the second request is built only
  // after that reply, so it must go to the second server.
  server_.route("POST", "//v1/chat/completions", [&](const kestro::testing::RecordedRequest&) {
    ::setenv("LLAMA_SERVER_HOST", second_host.c_str(), 1);
    return FakeResponse::json(std::string(kOneToken));
  });
  warm();
  ASSERT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "//v1/chat/completions");
  EXPECT_EQ(second.requests()[0].target, "//v1/chat/completions");
  EXPECT_TRUE(messages_at(log_.sink(), log::Level::kWarn).empty());
}

// With no HTTP status to report, both steps take the "failed" branch. Only the fixed start of each
// message is compared, as the rest is the transport's own error text.
TEST_F(PromptCacheTest, NothingListeningGivesBothFailureLines) {
  FakeHttpServer closed(FakeHttpServer::Listen::kWhenOpened);
  ScopedEnv host("LLAMA_SERVER_HOST", closed.url());
  warm();
  auto warnings = messages_at(log_.sink(), log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("[chat] system prompt warm-up failed: ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("[query_rewrite] warm-up failed: ")) << warnings[1];
  EXPECT_EQ(records().at(0).target, "kestro_desktop::query::pipeline");
  EXPECT_EQ(records().at(1).target, "kestro_desktop::orchestrator");
}

// Both replies are held on one gate, so each request can end only by its time-out. The clock goes
// to one second short of each limit and then onto it: 179 + 1 = 180 s for the chat step, 119 + 1 =
// 120 s for the rewrite.
TEST_F(PromptCacheTest, SlowRequestsTimeOutAfterTheirOwnLimits) {
  ScopedEnv host("LLAMA_SERVER_HOST", server_.url());
  FakeResponse held = FakeResponse::json(std::string(kOneToken));
  held.hold = std::make_shared<Gate>();
  server_.route("POST", "/v1/chat/completions", held);
  std::promise<void> ended;
  warm_prompt_caches(app_, [&] { ended.set_value(); });
  server_.wait_for_requests(1);
  clock_.advance(179s);
  EXPECT_TRUE(messages_at(log_.sink(), log::Level::kWarn).empty());
  clock_.advance(1s);
  // The second time-out starts with the second request. Advancing the clock earlier would use up
  // part of the 119 s before that limit had begun to run.
  server_.wait_for_requests(2);
  clock_.advance(119s);
  EXPECT_EQ(messages_at(log_.sink(), log::Level::kWarn).size(), 1u);
  clock_.advance(1s);
  ended.get_future().get();
  auto warnings = messages_at(log_.sink(), log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "[chat] system prompt warm-up failed: request timed out");
  EXPECT_EQ(warnings[1], "[query_rewrite] warm-up failed: request timed out");
  // Lets go of the replies the server is still holding before the fixture is torn down.
  held.hold->release();
}

}  // namespace
}  // namespace kestro::llm
