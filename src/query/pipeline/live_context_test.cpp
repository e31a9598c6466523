// The briefing block and the live-data step: a fake backend on loopback, a
// fake proc folder, a scripted router and a manual clock.
#include "query/pipeline/live_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "backend/local_secret.h"
#include "base/blake3.h"
#include "base/clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// The tests hand this value in as the local secret and expect the same value in the request's
// header. It views a literal, so the view stays valid for the whole run.
constexpr std::string_view kSecret = "0123abcd";

// A proc folder with memory figures in GiB and the processor's busy and idle
// ticks since boot.
class FakeProc {
 public:
  FakeProc(double total_gib, double available_gib, std::uint64_t busy, std::uint64_t idle) {
    // The proc file counts in KiB, and one GiB is 1048576 of them. The figure is rounded to a
    // whole number, so 15.9 GiB is written as 16672358.
    const auto kib = [](double gib) { return std::to_string(static_cast<std::uint64_t>(std::llround(gib * 1048576))); };
    // MemFree is a decoy of 1 kB. With 15.9 GiB in all and 6.2 available, a reader that took it
    // for the available memory would report 15GB used instead of 9GB.
    testing::write_file(dir_.path() / "meminfo", "MemTotal: " + kib(total_gib) + " kB\nMemFree: 1 kB\nMemAvailable: " +
                                                     kib(available_gib) + " kB\n");
    // The fields after "cpu" are user, nice, system and idle time, so all busy ticks count as user
    // time and the fourth number is the idle time.
    testing::write_file(dir_.path() / "stat",
                        "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n");
  }
  // The reader is pointed at the folder dir_ holds, so the FakeProc has to stay alive while the
  // reader is in use.
  platform::ProcReader reader() const { return platform::ProcReader(dir_.path()); }

 private:
  testing::TempDir dir_;
};

TEST(BriefingTest, RecentConversationsFromTheBackend) {
  Runtime runtime;
  // Stopped: nothing listens.
  const std::string stopped = testing::refused_url("/api/whatsapp/recent");
  EXPECT_EQ(recent_conversations_text(runtime, stopped, kSecret), kBackendUnreachable);

  // Values are shown as JSON: strings keep their quotes and a missing member reads as null, as
  // Bo's unread count and conversation do. An empty list, an object in place of a list and a body
  // that is not JSON all end in the same "no recent activity" text.
  const std::vector<std::pair<FakeResponse, std::string>> cases = {
      {FakeResponse::json(R"([{"name":"Team","unread":2,"conversation":"hi"},{"name":"Bo"}])"),
       "Chat: \"Team\" (2 unread)\n\"hi\"\n\nChat: \"Bo\" (null unread)\nnull"},
      // The status plays no part.
      {FakeResponse::json(R"([{"name":"Team","unread":0,"conversation":"x"}])", 500),
       "Chat: \"Team\" (0 unread)\n\"x\""},
      {FakeResponse::json("[]"), std::string(kNoRecentActivity)},
      {FakeResponse::json(R"({"error":"down"})", 503), std::string(kNoRecentActivity)},
      {FakeResponse::text("<html>oops</html>"), std::string(kNoRecentActivity)},
  };
  for (const auto& [reply, expected] : cases) {
    // A fresh server for each case, so the request count below covers this case alone.
    FakeHttpServer backend;
    backend.route("GET", std::string(kRecentConversationsPath), reply);
    EXPECT_EQ(recent_conversations_text(runtime, backend.url(kRecentConversationsPath), kSecret), expected);
    // This has to stop the test on failure, since the next line reads the first request.
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].header(backend::kLocalHeader), std::string(kSecret));
  }
}

TEST(BriefingTest, SystemStatusRoundsEachFigureDown) {
  // Used memory is total less available: 15.9 - 6.2 = 9.7, shown as 9, and the total 15.9 as 15;
  // rounding to nearest would give 10 and 16. The load is 250 busy ticks of 1000, which is 25.0%.
  FakeProc proc(15.9, 6.2, 250, 750);
  EXPECT_EQ(system_status_text(proc.reader()),
            "[SYSTEM STATUS]\nMemory: 9GB / 15GB used\nCPU Load: 25.0%\nSovereign Node: Operational");
  // An unreadable proc folder gives zeros, not a failure.
  EXPECT_EQ(system_status_text(platform::ProcReader("/nonexistent-proc")),
            "[SYSTEM STATUS]\nMemory: 0GB / 0GB used\nCPU Load: 0.0%\nSovereign Node: Operational");
}

TEST(BriefingTest, ATriggerWordInAnyCaseAddsTheBlock) {
  Runtime runtime;
  FakeProc proc(15.9, 6.2, 250, 750);
  int secret_asked = 0;
  // The secret is available here, so the unreachable text expected below comes from the refused
  // connection and not from a missing secret. The lambda counts its calls through a reference to
  // the local above.
  const BriefingSources stopped{.conversations_url = testing::refused_url("/api/whatsapp/recent"),
                                .local_secret =
                                    [&secret_asked] {
                                      ++secret_asked;
                                      return std::optional<std::string>(kSecret);
                                    },
                                .proc = proc.reader()};
  // The question comes lower-cased, as the question's forms give it.
  EXPECT_FALSE(add_briefing_context(runtime, text::to_lower("What is the capital of France?"), stopped));
  EXPECT_EQ(secret_asked, 0) << "the listener is checked only for a request that goes out";
  for (std::string_view question :
       {"What's the STATUS of my project?", "Morning Briefing please", "any recent activity?"}) {
    auto segment = add_briefing_context(runtime, text::to_lower(question), stopped);
    ASSERT_TRUE(segment) << question;
    EXPECT_EQ(segment->name, kSystemAndCommunicationContext);
    EXPECT_EQ(segment->priority, 1);
    // The block has a fixed order, with a blank line between its parts: system status,
    // conversations, instruction. The instruction is there even when the conversations could not
    // be fetched.
    EXPECT_EQ(segment->content,
              "[SYSTEM STATUS]\nMemory: 9GB / 15GB used\nCPU Load: 25.0%\nSovereign Node: Operational"
              "\n\n[COMMUNICATION CONTEXT (WhatsApp)]\nWhatsApp service unreachable."
              "\n\nInstruction: If there are unread messages, suggest a concise draft reply for the user to review.");
  }
}

TEST(BriefingTest, WithoutTheSecretNoRequestGoesOutAndTheConversationsReadAsUnreachable) {
  Runtime runtime;
  FakeProc proc(15.9, 6.2, 250, 750);
  FakeHttpServer backend;
  // The backend is up and would answer with a conversation, so only the missing secret can explain
  // the unreachable text.
  backend.route("GET", std::string(kRecentConversationsPath), FakeResponse::json(R"([{"name":"Team"}])"));
  const BriefingSources refused{.conversations_url = backend.url(kRecentConversationsPath),
                                .local_secret = [] { return std::optional<std::string>(); },
                                .proc = proc.reader()};
  auto segment = add_briefing_context(runtime, "morning briefing", refused);
  ASSERT_TRUE(segment);
  EXPECT_NE(segment->content.find("[COMMUNICATION CONTEXT (WhatsApp)]\nWhatsApp service unreachable."),
            std::string::npos)
      << segment->content;
  EXPECT_TRUE(backend.requests().empty());
}

// The hops as "TYPE json" lines.
struct HopLog {
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this log, so the log must outlive it and must not be
  // moved. The lines have no lock: read them only once the call that records has returned.
  std::function<void(observability::ThoughtHop)> recorder() {
    return [this](observability::ThoughtHop hop) { lines.push_back(observability::thought_hop_json(hop)); };
  }
};

struct RouterCall {
  // An owned copy, because the router receives the question as a view that may not outlast the
  // call.
  std::string question;
  bool web_enabled = false;
};

TEST(LiveDataTest, OnlySearchQuestionsWithoutAVaultReferenceAskTheRouter) {
  Runtime runtime;
  struct Case {
    QueryIntent intent;
    bool vault_reference;
    bool asked;
  };
  // The first case is the baseline; the second changes only the vault reference and the third only
  // the intent, so each condition is shown to keep the router out by itself.
  for (const Case& c : {Case{QueryIntent::kSearch, false, true}, Case{QueryIntent::kSearch, true, false},
                        Case{QueryIntent::kChat, false, false}}) {
    HopLog hops;
    std::vector<RouterCall> calls;
    auto answer = try_live_data(runtime,
                                {.intent = c.intent,
                                 .vault_reference = c.vault_reference,
                                 .effective_query = "weather in Paris",
                                 .web_switch = false,
                                 .corrected_query = "wether in Paris"},
                                hops.recorder(),
                                [&](Runtime&, std::string_view question, bool web, data_router::LiveAnswerDone done) {
                                  calls.push_back({std::string(question), web});
                                  // The answer is given before the router function returns, so
                                  // try_live_data has to accept a completion that comes inside its
                                  // own call.
                                  done("Paris: 18°C, clear");
                                });
    if (!c.asked) {
      EXPECT_FALSE(answer);
      EXPECT_TRUE(calls.empty());
      // A question that is not sent to the router leaves no hop at all, not even a failed one.
      EXPECT_TRUE(hops.lines.empty());
      continue;
    }
    EXPECT_EQ(answer, "Paris: 18°C, clear");
    ASSERT_EQ(calls.size(), 1u);
    // The rewritten question and the switch go to the router; the digest
    // is of the corrected question.
    EXPECT_EQ(calls[0].question, "weather in Paris");
    EXPECT_FALSE(calls[0].web_enabled);
    // The two spellings differ on purpose, so a digest of the wrong text would show. The output
    // size counts UTF-8 bytes: the answer has 18 characters, but the degree sign takes two bytes,
    // which makes 19.
    EXPECT_EQ(
        hops.lines,
        (std::vector<std::string>{
            R"({"hop_type":"TOOL_CALL_EMITTED","tool_id":"live_data","args_schema_hash":")" +
                blake3_hex("wether in Paris") + R"(","requires_confirmation":false})",
            R"({"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"live_data","success":true,"output_bytes":19,"elapsed_ms":0})"}));
  }
}

TEST(LiveDataTest, NoAnswerOrTheLimitGivesAFailedHop) {
  // The same line is expected in both parts below, so elapsed_ms reads 0 even after the clock has
  // moved by the whole limit.
  const std::string failed =
      R"({"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"live_data","success":false,"output_bytes":0,"elapsed_ms":0})";
  {
    Runtime runtime;
    HopLog hops;
    auto answer =
        try_live_data(runtime, {.effective_query = "hello", .corrected_query = "hello"}, hops.recorder(),
                      [](Runtime&, std::string_view, bool, data_router::LiveAnswerDone done) { done(std::nullopt); });
    EXPECT_FALSE(answer);
    ASSERT_EQ(hops.lines.size(), 2u);
    EXPECT_EQ(hops.lines[1], failed);
  }
  // A router still working at 11 s of clock time is dropped; its late
  // answer changes nothing.
  ManualClock clock;
  // The runtime keeps a pointer to the clock, so the clock is declared first and destroyed last.
  Runtime runtime({.scheduler = &clock});
  HopLog hops;
  data_router::LiveAnswerDone held;
  std::promise<void> called;
  // try_live_data blocks until an answer or the limit, so it runs on its own thread while this one
  // moves the clock.
  auto result = std::async(std::launch::async, [&] {
    return try_live_data(runtime, {.effective_query = "weather", .corrected_query = "weather"}, hops.recorder(),
                         [&](Runtime&, std::string_view, bool, data_router::LiveAnswerDone done) {
                           held = std::move(done);
                           called.set_value();
                         });
  });
  // Waiting here makes sure the call is under way and `held` is filled before the clock moves;
  // this thread uses `held` further down.
  called.get_future().wait();
  // One millisecond short of the limit the call must still be waiting. The 50 ms after it are real
  // time, which gives a limit that fires too early the chance to show.
  clock.advance(kLiveDataLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(result.get());
  // Called only after get() has returned, so the answer is certainly late. The hop count below
  // shows that it adds no third hop.
  held("too late");
  ASSERT_EQ(hops.lines.size(), 2u);
  EXPECT_EQ(hops.lines[1], failed);
}

TEST(LiveDataTest, OwnDocumentPhrases) {
  EXPECT_TRUE(mentions_own_documents("summarise my notes on the trip"));
  EXPECT_TRUE(mentions_own_documents("what do i have about taxes"));
  // The word "my" alone is not enough; it takes a phrase such as "my notes" or "what do i have".
  // The questions are given in lower case, as the pipeline passes them.
  EXPECT_FALSE(mentions_own_documents("what is the weather in my town"));
}

}  // namespace
}  // namespace kestro::query
