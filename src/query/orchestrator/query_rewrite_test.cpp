/*
 * Tests the rewrite from its parts up to the whole exchange. The acceptance rule and the fallback
 * are plain functions and run on fixed texts. rewrite_follow_up mostly runs against a fake
 * llama-server that an environment variable points to: a test sets the reply for the completions
 * path, calls rewrite, then checks the result, the request received or the captured log. The time
 * limit runs on a manual clock, so it expires when a test advances that clock.
 */
#include "query/orchestrator/query_rewrite.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "base/log.h"
#include "llm/prompts/prompts.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::query {
namespace {

using namespace std::chrono_literals;
using chat::ChatTurn;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::ScopedEnv;

const std::vector<ChatTurn> kWeather = {{"user", "what is the weather in Paris today?"}, {"assistant", "Sunny, 24°C."}};

// The text goes through the JSON writer so that quotes in it are escaped; pasted in as it is, a
// quoted answer would break the body.
FakeResponse answer(const std::string& content) {
  return FakeResponse::json(R"({"choices":[{"message":{"role":"assistant","content":)" + json::Value(content).dump() +
                            "}}]}");
}

TEST(AcceptRewrite, TrimsQuotesAndWantsAQuestionForAQuestion) {
  struct Case {
    std::string_view follow_up;
    std::string_view answer;
    std::optional<std::string> accepted;
  };
  const Case cases[] = {
      {"and London?", "  \"What is the weather in London today?\"\n", "What is the weather in London today?"},
      {"and London?", "\"\" What now? \"\"", "What now?"},
      {"who is she?", "She is Ada Lovelace", std::nullopt},
      {"who is she?  ", "Who is Ada Lovelace", std::nullopt},
      {"who is she", "Who is Ada Lovelace", "Who is Ada Lovelace"},
      {"and London?", "and London?", "and London?"},  // the same text is accepted
      {"and London?", " \"  \" ", std::nullopt},
      {"and London?", "", std::nullopt},
  };
  // Two cases show the question rule: "who is she?  " counts as a question despite the blanks at
  // its end, so an answer without "?" is refused, while "who is she" accepts the same answer.
  for (const auto& c : cases) EXPECT_EQ(accept_rewrite(c.follow_up, c.answer), c.accepted) << c.answer;
}

TEST(FallbackStandaloneQuery, JoinsTheLastUserTurnAndTheFollowUp) {
  const std::vector<ChatTurn> report = {{"user", " Tell me about the 2019 annual report "},
                                        {"assistant", "It was a good year."}};
  EXPECT_EQ(fallback_standalone_query(" and 2020? ", report), "Tell me about the 2019 annual report and 2020?");
  const std::vector<ChatTurn> only_answers = {{"assistant", "Hello."}, {"system", "x"}};
  // Without a user turn the follow-up keeps its outer spaces; the trim belongs to the joined form.
  EXPECT_EQ(fallback_standalone_query(" and 2020? ", only_answers), " and 2020? ");
  // The earlier question is cut to 200 characters, never inside one.
  const std::vector<ChatTurn> long_turn = {{"user", "older"}, {"user", std::string(199, 'x') + "ééé"}};
  // 199 x and the first é make 200 characters in 201 bytes; the other two é are dropped. The turn
  // "older" plays no part, since the newest user turn wins.
  EXPECT_EQ(fallback_standalone_query("why?", long_turn), std::string(199, 'x') + "é why?");
}

// rewrite_follow_up against a fake llama-server, its limit on a manual clock.
class RewriteFollowUp : public ::testing::Test {
 protected:
  std::string rewrite(std::string_view text, const std::vector<ChatTurn>& history) {
    return rewrite_follow_up(clock_, text, history);
  }
  // Expects exactly one request. ASSERT macros need a void function, so a missing request returns
  // an empty value instead, and the caller's comparison fails without an index past the end.
  json::Value only_request() const {
    const auto requests = llama_.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    return json::parse(requests[0].body).value_or(json::Value());
  }
  std::string log() { return log_.sink().text(); }

  FakeHttpServer llama_;
  // Takes the server's address, so llama_ has to be declared first.
  ScopedEnv host_{"LLAMA_SERVER_HOST", llama_.url()};
  // Passed as the scheduler: real time spent by a slow run does not count towards the 12 seconds.
  ManualClock clock_;
  log::CaptureScope log_{log::Level::kDebug};
};

TEST_F(RewriteFollowUp, SendsThePromptAndTheRecentTurnsAndTakesTheQuestion) {
  llama_.route("POST", "/v1/chat/completions", answer("\"What is the weather in London today?\""));
  EXPECT_EQ(rewrite("and London?", kWeather), "What is the weather in London today?");
  const json::Value body = only_request();
  json::Value expected;
  json::Value system;
  system.member("role") = "system";
  system.member("content") = llm::kQueryRewritePrompt;
  json::Value user;
  user.member("role") = "user";
  user.member("content") =
      "Conversation:\nUser: what is the weather in Paris today?\nAssistant: Sunny, 24°C.\nFollow-up: and "
      "London?\nStandalone question:";
  expected.member("messages") = json::Array{system, user};
  expected.member("temperature") = 0.0;
  expected.member("max_tokens") = 32;
  expected.member("cache_prompt") = true;
  expected.member("stream") = false;
  expected.member("chat_template_kwargs").member("enable_thinking") = false;
  // Every member and nothing else: no "model".
  EXPECT_EQ(body, expected) << body.dump();
  EXPECT_EQ(body.find("model"), nullptr);
  EXPECT_TRUE(body["temperature"].is_number());
  // Only lengths in the log.
  EXPECT_EQ(log(), "[query_rewrite] 11 → 36\n");
  EXPECT_EQ(log_.sink().records().at(0).target, "kestro_desktop::orchestrator");
}

TEST_F(RewriteFollowUp, TheLastFourTurnsEachCutTo200Characters) {
  llama_.route("POST", "/v1/chat/completions", answer("Which one?"));
  const std::string wide = std::string(199, 'w') + "ü" + std::string(300, 'z');  // 500 characters
  const std::vector<ChatTurn> six = {{"user", "one"},    {"assistant", "two"},  {"user", wide},
                                     {"system", "four"}, {"assistant", "five"}, {"tool", "six"}};
  // Of the six turns the last four are sent, so "one" and "two" are gone. The ü is character 200
  // of the long turn, so the cut keeps it and drops the 300 z. The system and tool turns appear
  // under the label User, like the user's own.
  EXPECT_EQ(rewrite("which one?", six), "Which one?");
  EXPECT_EQ(std::string(only_request()["messages"][1]["content"].as_str().value_or("")),
            "Conversation:\nUser: " + std::string(199, 'w') +
                "ü\nUser: four\nAssistant: five\nUser: six\n"
                "Follow-up: which one?\nStandalone question:");
}

TEST_F(RewriteFollowUp, EveryFailureEndsInTheFallback) {
  const std::vector<ChatTurn> history = {{"user", "Tell me about Ada Lovelace"}, {"assistant", "A mathematician."}};
  struct Case {
    FakeResponse reply;
    std::string_view follow_up;
    std::string warning;
  };
  // The follow-ups without a question mark are refused for an empty answer, not for a missing "?".
  // In the first warning, 19 is the byte length of "She is Ada Lovelace".
  const Case cases[] = {
      {answer("She is Ada Lovelace"), "who is she?",
       "[query_rewrite] rejected 19 (empty or not a question) — using fallback"},
      {answer(""), "who is she", "[query_rewrite] rejected 0 (empty or not a question) — using fallback"},
      {FakeResponse::json(R"({"choices":[]})"), "who is she",
       "[query_rewrite] rejected 0 (empty or not a question) — using fallback"},
      {FakeResponse::json(R"({"choices":[{"message":{"content":7}}]})"), "who is she",
       "[query_rewrite] rejected 0 (empty or not a question) — using fallback"},
      {FakeResponse::json("oops", 500), "who is she",
       "[query_rewrite] HTTP 500 Internal Server Error — using fallback"},
      {FakeResponse::text("not json"), "who is she", "[query_rewrite] JSON parse error: "},
  };
  for (const auto& c : cases) {
    llama_.route("POST", "/v1/chat/completions", c.reply);
    // A fresh capture for each case, so that the count of one record below covers this call alone.
    log::CaptureScope one(log::Level::kDebug);
    EXPECT_EQ(rewrite(c.follow_up, history), "Tell me about Ada Lovelace " + std::string(c.follow_up));
    const auto records = one.sink().records();
    ASSERT_EQ(records.size(), 1u) << one.sink().text();
    EXPECT_EQ(records[0].level, log::Level::kWarn);
    EXPECT_TRUE(records[0].message.starts_with(c.warning)) << records[0].message;
    // The name is in the history and in one reply; a hit would mean that conversation text reached
    // the log.
    EXPECT_EQ(records[0].message.find("Ada"), std::string::npos);
  }
}

TEST(RewriteFollowUpWithoutServer, ARefusedConnectionIsARequestError) {
  ScopedEnv host("LLAMA_SERVER_HOST", testing::refused_url());
  log::CaptureScope log(log::Level::kDebug);
  ManualClock clock;
  const std::vector<ChatTurn> history = {{"user", "Tell me about the 2019 annual report"},
                                         {"assistant", "Revenue grew."}};
  EXPECT_EQ(rewrite_follow_up(clock, "and 2020?", history), "Tell me about the 2019 annual report and 2020?");
  const auto records = log.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("[query_rewrite] request error: ")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(" — using fallback")) << records[0].message;
}

TEST_F(RewriteFollowUp, AServerThatNeverAnswersTimesOutAfter12SecondsOnTheClock) {
  FakeResponse held = answer("Too late?");
  // The gate holds the reply back. It is shared by pointer, so the release at the end also reaches
  // a copy of the reply.
  held.hold = std::make_shared<testing::Gate>();
  llama_.route("POST", "/v1/chat/completions", held);
  // The call blocks until a reply or the limit, so it runs on its own thread while this one moves
  // the clock.
  auto effective = std::async(std::launch::async, [&] { return rewrite("and London?", kWeather); });
  // Both waits come before the clock moves: time advanced before the limit's timer exists would
  // not count towards it, and the call could then wait on.
  llama_.wait_for_requests(1);
  while (clock_.pending_timers() == 0) std::this_thread::yield();
  // 11.9 seconds is still within the limit; the 100 ms added below make exactly 12, and the timer
  // fires.
  clock_.advance(11900ms);
  EXPECT_EQ(effective.wait_for(50ms), std::future_status::timeout);
  clock_.advance(100ms);
  EXPECT_EQ(effective.get(), "what is the weather in Paris today? and London?");
  EXPECT_EQ(log(), "[query_rewrite] timed out (>12000 ms) — using fallback\n");
  held.hold->release();
}

}  // namespace
}  // namespace kestro::query
