/*
 * Runs stream_local_chat() against a fake HTTP server and a manual clock, and checks the request,
 * the window events, the log lines and the final text. The fixture points LLAMA_SERVER_URL at its
 * own server, which refuses connections until a test opens it, and ask() starts a call whose
 * result arrives through a Pending. Since the call works in the background, a test first waits for
 * a visible sign of progress, such as a warning, a timer or a request, and only then moves the
 * clock. The last test needs no server and covers the date text.
 */
#include "llm/inference/local_chat.h"

#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/fake_http_server.h"
#include "tests/support/inference_test_support.h"
#include "tests/support/temp_dir.h"

namespace kestro::llm {
namespace {

using namespace std::chrono_literals;

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::Gate;
using kestro::testing::ReplyStream;
using kestro::testing::ScopedEnv;
using testing::chat_token;
using testing::eventually;
using testing::messages_at;
using testing::model_loading_resuming;
using testing::user_says;

constexpr std::string_view kChatPath = "/v1/chat/completions";

// Building the event through the JSON writer escapes the content: a line feed in it becomes the
// two characters \n, so the event stays on one line and the reader does not cut it.
std::string sse(std::string_view content) {
  json::Value delta;
  delta.member("content") = content;
  json::Value choice;
  choice.member("delta") = std::move(delta);
  json::Value record;
  record.member("choices") = json::Array{std::move(choice)};
  return "data: " + record.dump() + "\n\n";
}

FakeResponse event_stream(std::string body) {
  FakeResponse r = FakeResponse::text(std::move(body));
  r.headers = {{"Content-Type", "text/event-stream"}};
  return r;
}

class LocalChatTest : public testing::InferenceTest {
 protected:
  // url_ takes its value from server_, so server_ has to stay declared before it.
  LocalChatTest() : url_("LLAMA_SERVER_URL", server_->url()) {}

  Pending ask(std::optional<double> temperature = std::nullopt, std::uint32_t max_tokens = 8) {
    Pending pending;
    stream_local_chat(app_, "session-1", "sys", user_says("hi"), temperature, max_tokens, pending.callback());
    return pending;
  }

  std::size_t warnings() { return messages_at(log_.sink(), log::Level::kWarn).size(); }

  // With kWhenOpened the address is known at once, but connections are refused until open() is
  // called; the retry tests depend on this.
  std::unique_ptr<FakeHttpServer> server_ = std::make_unique<FakeHttpServer>(FakeHttpServer::Listen::kWhenOpened);
  ScopedEnv url_;
};

TEST_F(LocalChatTest, RequestBodyAndStreamedPieces) {
  server_->open();
  server_->route("POST", std::string(kChatPath), event_stream(sse("Hel") + sse("lo") + "data: [DONE]\n\n"));

  Pending plain = ask();
  EXPECT_EQ(text_of(plain.future.get()), "Hello");
  // Checked before the second call, which adds its own two pieces to the same event list.
  EXPECT_EQ(events_->events(),
            (std::vector<testing::Event>{chat_token("session-1", "Hel"), chat_token("session-1", "lo")}));
  Pending warm = ask(0.7, 512);
  EXPECT_EQ(text_of(warm.future.get()), "Hello");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  // Compares the whole body, which also shows that no temperature is sent when none was given. The
  // keys come out in alphabetical order.
  EXPECT_EQ(body->dump(),
            R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":8,)"
            R"("messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],"stream":true})");
  auto with_temperature = json::parse(requests[1].body);
  ASSERT_TRUE(with_temperature);
  EXPECT_EQ((*with_temperature)["temperature"].as_f64(), 0.7);
  EXPECT_EQ((*with_temperature)["max_tokens"].as_u64(), 512u);
  EXPECT_EQ(with_temperature->find("model"), nullptr);
}

TEST_F(LocalChatTest, RidesOutTwoRefusedConnectionsThenStreams) {
  server_->route("POST", std::string(kChatPath), event_stream(sse("ready") + "data: [DONE]\n\n"));
  const SteadyTime start = clock_.steady_now();
  Pending answer = ask();

  for (std::size_t refused = 1; refused <= 2; ++refused) {
    // The code logs the warning before it sets the timer. Waiting for the warning alone could move
    // the clock too early, and the timer would then be set after the advance and not fire.
    eventually([&] { return warnings() == refused && clock_.pending_timers() == 1; });
    // The server opens while the second wait is still running, so the third attempt is the first
    // to connect.
    if (refused == 2) server_->open();
    clock_.advance(3s);
  }
  EXPECT_EQ(text_of(answer.future.get()), "ready");
  // Two waits of 3 s; the attempts themselves take no time on the manual clock.
  EXPECT_EQ(clock_.steady_now() - start, 6s);
  EXPECT_EQ(messages_at(log_.sink(), log::Level::kWarn),
            (std::vector<std::string>{"[inference] engine starting up (attempt 1/5) — waiting 3s",
                                      "[inference] engine starting up (attempt 2/5) — waiting 3s"}));
  EXPECT_EQ(events_->events(),
            (std::vector<testing::Event>{model_loading_resuming(), chat_token("session-1", "ready")}));
  for (const auto& r : log_.sink().records()) {
    if (r.level == log::Level::kWarn) {
      EXPECT_EQ(r.target, "kestro_desktop::llm::inference");
    }
  }
}

TEST_F(LocalChatTest, GivesUpAfterTheFifthRefusedConnection) {
  Pending answer = ask();
  // Only four rounds: the fifth refusal ends the call without a warning or a timer, so waiting for
  // a fifth would not succeed.
  for (std::size_t refused = 1; refused <= 4; ++refused) {
    eventually([&] { return warnings() == refused && clock_.pending_timers() == 1; });
    clock_.advance(3s);
  }
  EXPECT_EQ(text_of(answer.future.get()), "ERROR " + std::string(kEngineStartingText));
  EXPECT_EQ(warnings(), 4u);
  EXPECT_EQ(messages_at(log_.sink(), log::Level::kWarn).back(),
            "[inference] engine starting up (attempt 4/5) — waiting 3s");
  EXPECT_EQ(events_->events(), std::vector<testing::Event>{model_loading_resuming()});
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(LocalChatTest, AReplyHeldPastFiveMinutesIsTooSlow) {
  server_->open();
  FakeResponse held = event_stream(sse("late"));
  held.hold = std::make_shared<Gate>();
  server_->route("POST", std::string(kChatPath), held);
  Pending answer = ask();
  // The request must have reached the server before the clock moves, so that the advance counts
  // against its time-out.
  server_->wait_for_requests(1);
  // 299 s is one second short of kChatRequestTimeout; the next advance completes the 300 s.
  clock_.advance(299s);
  EXPECT_FALSE(answer.ready());
  clock_.advance(1s);
  EXPECT_EQ(text_of(answer.future.get()), "ERROR " + std::string(kEngineSlowText));
  // No warning means that the time-out was not treated like a refused connection and tried again.
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(events_->size(), 0u);
  held.hold->release();
}

TEST_F(LocalChatTest, ADropMidStreamKeepsThePiecesAlreadySent) {
  server_->open();
  auto stream = std::make_shared<ReplyStream>();
  FakeResponse streamed = event_stream("");
  streamed.stream = stream;
  server_->route("POST", std::string(kChatPath), streamed);
  Pending answer = ask();

  // Holds one whole event and the start of the next. Only "first " may be emitted now; "sec" waits
  // in the reader until "ond" and the line feed arrive.
  stream->send(sse("first ") + "data: {\"choices\":[{\"delta\":{\"content\":\"sec");  // a line cut in two
  eventually([&] { return events_->size() == 1; });
  stream->send("ond\"}}]}\n\n");
  // Both pieces must have been read before the connection drops, or the second could be lost with
  // it.
  eventually([&] { return events_->size() == 2; });
  stream->drop();

  const std::string error = text_of(answer.future.get());
  EXPECT_TRUE(error.starts_with("ERROR STREAM_ERR: ")) << error;
  // Some text from the HTTP client has to follow the prefix.
  EXPECT_GT(error.size(), std::string("ERROR STREAM_ERR: ").size());
  EXPECT_EQ(events_->events(),
            (std::vector<testing::Event>{chat_token("session-1", "first "), chat_token("session-1", "second")}));
}

TEST_F(LocalChatTest, ErrorStatusIsDiagnosedWithTheBusySlots) {
  server_->open();
  const std::string b = R"({"error":{"code":400,"message":"the request exceeds the available context size"}})";
  server_->route("POST", std::string(kChatPath), FakeResponse::json(b, 400));
  // "sys" (3 bytes) + {"content":"hi","role":"user"} (30) = 33 bytes, ~8 tokens.
  const std::string head = "[inference] llama-server 400 Bad Request — prompt ~8 tokens (33 chars), max_tokens 8, ";
  struct Case {
    const char* name;
    std::optional<FakeResponse> slots;
    std::string busy;
  };
  const Case cases[] = {
      {"an object", FakeResponse::json(R"({"is_processing":true})"), "?"},
      {"an array with two working slots",
       FakeResponse::json(R"([{"id":0,"is_processing":true},{"id":1,"is_processing":false},)"
                          R"({"id":2,"is_processing":true},{"id":3}])"),
       "2"},
      {"an empty array", FakeResponse::json("[]"), "0"},
      {"not JSON", FakeResponse::text("busy"), "?"},
      {"no such route (404)", std::nullopt, "?"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the comparison below sees the one warning of this
    // round and not those of earlier rounds.
    log::CaptureScope capture;
    if (c.slots) {
      server_->route("GET", "/slots", *c.slots);
    } else {
      // The server is shared by all cases, so the 404 is set up explicitly in place of the slots
      // reply of the case before.
      server_->route("GET", "/slots", FakeResponse::text("not found", 404));
    }
    Pending answer = ask();
    EXPECT_EQ(text_of(answer.future.get()), "ERROR OLLAMA_ERROR 400 Bad Request: " + b) << c.name;
    EXPECT_EQ(messages_at(capture.sink(), log::Level::kWarn),
              std::vector<std::string>{head + "other slots busy: " + c.busy + " — error body of " +
                                       std::to_string(b.size()) + " bytes"})
        << c.name;
  }
  EXPECT_EQ(events_->size(), 0u);
  // The slots request goes out after the chat request it explains, so it is the last one the
  // server saw.
  EXPECT_EQ(server_->requests().back().method, "GET");
}

TEST_F(LocalChatTest, SlotsThatNeverAnswerShowAQuestionMarkAfterTwoSeconds) {
  server_->open();
  server_->route("POST", std::string(kChatPath), FakeResponse::text("B", 503));
  FakeResponse held = FakeResponse::json("[]");
  held.hold = std::make_shared<Gate>();
  server_->route("GET", "/slots", held);
  Pending answer = ask();
  // The second request is the one for the slots. Once it has arrived, advancing by 2 s reaches
  // kSlotsTimeout, and the call ends with the 503 although the slots reply is still held.
  server_->wait_for_requests(2);
  clock_.advance(2s);
  EXPECT_EQ(text_of(answer.future.get()), "ERROR OLLAMA_ERROR 503 Service Unavailable: B");
  EXPECT_TRUE(
      messages_at(log_.sink(), log::Level::kWarn).at(0).ends_with("other slots busy: ? — error body of 1 bytes"));
  held.hold->release();
}

TEST_F(LocalChatTest, EndsOfTheStream) {
  server_->open();
  struct Case {
    const char* name;
    std::string body;
    std::string result;
    std::vector<testing::Event> events;
  };
  const std::string thinking = "*(thinking only — increase context or disable thinking mode)*\n\nhmm";
  // The reasoning arrives in two parts, "hm" and "m", yet gives a single event, since it is
  // emitted only at the end of the stream. The last case has no end marker and keeps its outer
  // blanks and line feed, which shows that the answer is not trimmed.
  const Case cases[] = {
      {"reasoning only: one event with the thinking-only text",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"m\"}}]}\n\ndata: [DONE]\n\n",
       thinking,
       {chat_token("session-1", thinking)}},
      {"a plain JSON object",
       R"({"choices":[{"message":{"content":"hi"}}]})",
       "ERROR OLLAMA_EMPTY: No content in response.",
       {}},
      {"the body ends without [DONE]",
       sse(" untrimmed \n"),
       " untrimmed \n",
       {chat_token("session-1", " untrimmed \n")}},
  };
  for (const auto& c : cases) {
    // Events pile up over the cases, so each round compares only those added after this count.
    auto before = events_->size();
    server_->route("POST", std::string(kChatPath), event_stream(c.body));
    Pending answer = ask();
    EXPECT_EQ(text_of(answer.future.get()), c.result) << c.name;
    auto all = events_->events();
    EXPECT_EQ(std::vector<testing::Event>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events)
        << c.name;
  }
}

TEST_F(LocalChatTest, AnyOtherSendErrorCarriesTheClientText) {
  // Replaces the fixture's address for this test. It takes effect because the setting is read for
  // each request.
  ScopedEnv bad("LLAMA_SERVER_URL", "ftp://127.0.0.1:1");
  Pending answer = ask();
  const std::string error = text_of(answer.future.get());
  EXPECT_TRUE(error.starts_with("ERROR OLLAMA_UNREACHABLE: ")) << error;
  EXPECT_NE(error, "ERROR " + std::string(kEngineStartingText));
  // A failure other than a refused connection ends the call at once, without a wait.
  EXPECT_EQ(warnings(), 0u);
}

TEST(CurrentDateText, UsesTheLocalDateWithEnglishNames) {
  struct Case {
    const char* tz;
    std::int64_t utc_seconds;
    std::string expected;
  };
  // The EST5 case shows that the local date counts: the zone is five hours behind UTC, so 02:00 on
  // March 1 is still 21:00 on February 28 there.
  const Case cases[] = {
      {"UTC0", 1803902400, "Current date: Monday, March 1, 2027.\n\nX"},       // 2027-03-01 12:00 UTC
      {"EST5", 1803866400, "Current date: Sunday, February 28, 2027.\n\nX"},   // 2027-03-01 02:00 UTC
      {"UTC0", 1797292800, "Current date: Tuesday, December 15, 2026.\n\nX"},  // 2026-12-15 00:00 UTC
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    // localtime_r need not look at a changed TZ by itself, so the zone is loaded explicitly.
    tzset();
    ManualClock clock(SystemTime(std::chrono::seconds(c.utc_seconds)));
    EXPECT_EQ(current_date_text("X", clock), c.expected) << c.tz << " " << c.utc_seconds;
  }
  // The last ScopedEnv has ended by now; this loads the zone again so that later tests in the
  // process do not run with the one from the table.
  tzset();
}

}  // namespace
}  // namespace kestro::llm
