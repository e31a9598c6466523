// Model pulls and model rounds in process, against the fake Ollama, on a
// manual clock.
#include "llm/model_manager/model_pulls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm/model_manager/pull_stream.h"
#include "tests/support/ollama_test_fixture.h"

namespace kestro::llm::test {
namespace {

// Runs the blocking calls on the runtime's blocking pool, which leaves the test thread free to
// move the manual clock that the pauses between attempts wait on.
class ModelPullsTest : public OllamaFixture {
 protected:
  // Runs a round on the blocking pool and lets the clock run until it ends.
  std::optional<RoundResult> round(std::string_view phase = "recovery") {
    // Shared with the posted task, so that the promise outlives set_value even when this function
    // returns first.
    auto result = std::make_shared<std::promise<std::optional<RoundResult>>>();
    runtime_.post_blocking(
        [this, phase = std::string(phase), result] { result->set_value(ensure_required_models(app_, phase, lock_)); });
    auto future = result->get_future();
    // Polled with a zero wait, because the pauses of 2 and 5 seconds pass only while the clock is
    // driven. A plain get would block on the first of them.
    EXPECT_TRUE(drive_until([&] { return future.wait_for(0s) == std::future_status::ready; })) << log_text();
    return future.get();
  }
  Status pull(const std::string& tag) {
    auto result = std::make_shared<std::promise<Status>>();
    runtime_.post_blocking([this, tag, result] { result->set_value(pull_model_stream(app_, tag)); });
    // A single pull has no pauses on the scheduler, so waiting without moving the clock is enough.
    return result->get_future().get();
  }
};

TEST_F(ModelPullsTest, OneProgressEventPerJsonLineWhereverTheStreamIsCut) {
  // The cuts fall inside a text value, inside a key and just before a line feed, so a line has to
  // be put together from several chunks before it is parsed.
  ollama_.script_pull("m", {.chunks = {R"({"status":"pulling ab)",
                                       R"(c","completed":10,"total":100})"
                                       "\n"
                                       R"({"compl)",
                                       R"(eted":1.5,"total":-1})"
                                       "\nnot json\n\n  \n"
                                       R"({"error":7,"status":"x"})",
                                       "\n"
                                       R"({"status":"suc)",
                                       R"(cess"})"
                                       "\n"
                                       R"({"status":"after"})"
                                       "\n"}});
  ASSERT_TRUE(pull("m"));
  // Four events come from the whole stream. The first two chunks join into "pulling abc" with 10
  // of 100. The sizes 1.5 and -1 both read as 0, and the missing status becomes "pulling". The
  // error value 7 is not text, so it does not fail the pull. The line that is not JSON and the
  // blank ones send nothing, and neither does the line after "success".
  EXPECT_EQ(events_named("model-download-progress"),
            (std::vector<std::string>{R"({"completed":10,"done":false,"model":"m","status":"pulling abc","total":100})",
                                      R"({"completed":0,"done":false,"model":"m","status":"pulling","total":0})",
                                      R"({"completed":0,"done":false,"model":"m","status":"x","total":0})",
                                      R"({"completed":0,"done":true,"model":"m","status":"success","total":0})"}));
  const auto requests = ollama_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().body, R"({"name":"m","stream":true})");
}

TEST_F(ModelPullsTest, EveryWayAPullFailsHasItsText) {
  struct Case {
    const char* what;
    PullScript script;
    std::string error_starts;
    // Progress events expected from the pull before it fails.
    std::size_t events;
  };
  // The unfinished success line sends no event, which leaves the one for "a". In the second case
  // the error line ends the pull, so the success after it is not reached. With status 500 the body
  // is kept as error text and not read as progress, hence no events.
  const Case cases[] = {
      {"success without a line feed",
       {.chunks = {"{\"status\":\"a\"}\n{\"status\":\"success\"}"}},
       std::string(kPullUnconfirmed),
       1},
      {"an error text",
       {.chunks = {"{\"status\":\"a\"}\n{\"error\":\"disk full\"}\n{\"status\":\"success\"}\n"}},
       "OLLAMA_PULL_ERR: disk full",
       1},
      {"a failed status", {.status = 500}, R"(OLLAMA_PULL_HTTP_ERR: {"error":"scripted pull failure"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops what earlier cases sent, so that the count below covers this pull alone.
    events_->take();
    ollama_.script_pull("m", c.script);
    Status pulled = pull("m");
    ASSERT_FALSE(pulled);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(pulled.error().message.rfind(c.error_starts, 0), 0u) << pulled.error().message;
    EXPECT_EQ(event_count("model-download-progress"), c.events);
  }
  // A stream cut off in the middle.
  auto stream = std::make_shared<ReplyStream>();
  ollama_.script_pull("m", {.stream = stream});
  // One good line before the drop is what selects the stream prefix instead of the plain pull
  // prefix.
  stream->send("{\"status\":\"a\"}\n");
  stream->drop();
  Status dropped = pull("m");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message.rfind("PULL_STREAM_ERR: ", 0), 0u) << dropped.error().message;
  // Nobody listening.
  ScopedEnv nowhere("OLLAMA_HOST", "http://127.0.0.1:9");
  // Nothing has streamed when the connection fails, so the error carries the other prefix.
  Status refused = pull("m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("OLLAMA_PULL_ERR: ", 0), 0u) << refused.error().message;
}

TEST_F(ModelPullsTest, PresentModelsPullNothingAndTheRoundStartsLlamaServer) {
  add_model("tiny:1b");
  // Listed with ":latest" while the required name has no tag; the round must take them for the
  // same model.
  add_model("nomic-embed-text:latest");
  auto result = round("first-boot");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, PullOutcome::kReady);
  EXPECT_TRUE(logged("[WATCHDOG:first-boot] required models present (tiny:1b, nomic-embed-text) — nothing to pull"))
      << log_text();
  EXPECT_EQ(requests_to("/api/pull"), 0u);
  EXPECT_TRUE(logged("[WATCHDOG] Preparing llama-server with model tiny:1b…"));
  EXPECT_FALSE(lock_->held.load());
}

TEST_F(ModelPullsTest, AModelNeverListedIsPulledThreeTimesThenGivenUpAndLlamaServerStillStarts) {
  add_model("tiny:1b");
  // The pull itself succeeds, but the model stays out of the list, so each attempt fails at the
  // check and not at the stream.
  ollama_.script_pull("nomic-embed-text", {.lists_model = false});
  auto result = round();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, PullOutcome::kFailed);
  EXPECT_EQ(requests_to("/api/pull"), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(logged(fmt::format("[WATCHDOG:recovery] pulling nomic-embed-text (attempt {}/3)", attempt)));
  }
  // Two and not three, because the last attempt leaves the loop before this warning.
  EXPECT_EQ(log_count("completed but model not in /api/tags — retrying"), 2u) << log_text();
  EXPECT_TRUE(logged("[WATCHDOG:recovery] nomic-embed-text failed to verify after 3 attempts"));
  EXPECT_EQ(
      events_named("governor-alert"),
      (std::vector<std::string>{
          R"({"attempt":1,"kind":"MODEL_PULL_RETRYING","model":"nomic-embed-text"})",
          R"({"attempt":2,"kind":"MODEL_PULL_RETRYING","model":"nomic-embed-text"})",
          R"({"kind":"MODEL_PULL_FAILED","model":"nomic-embed-text","reason":"model not found in /api/tags after 3 pull attempts"})"}));
  // Each pull's stream reported, the last line "done".
  EXPECT_EQ(event_count("model-download-progress"), 6u);
  EXPECT_TRUE(logged("[WATCHDOG] Preparing llama-server with model tiny:1b…"));
  EXPECT_FALSE(lock_->held.load());
}

TEST_F(ModelPullsTest, AnUnlistedOllamaPullsEveryRequiredModelAndFailedPullsGoOnToTheNextModel) {
  // Fails the listing that opens the round; the check after the embedding pull needs a later one
  // to work.
  ollama_.fail_tags(1);
  ollama_.script_pull("tiny:1b", {.status = 500});
  auto result = round();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, PullOutcome::kFailed);
  EXPECT_TRUE(logged("[WATCHDOG:recovery] Ollama did not list its models — pulling all required"));
  EXPECT_EQ(log_count("[WATCHDOG:recovery] pull tiny:1b FAILED: OLLAMA_PULL_HTTP_ERR: "), 3u);
  EXPECT_TRUE(logged("[WATCHDOG:recovery] tiny:1b failed to verify after 3 attempts"));
  // The embedding model is still pulled (and verified) after the failure.
  EXPECT_TRUE(logged("[WATCHDOG:recovery] nomic-embed-text verified present in /api/tags")) << log_text();
  // Two retry alerts and the final one, all for tiny:1b. The embedding model passes on its first
  // attempt and adds none.
  EXPECT_EQ(event_count("governor-alert"), 3u);
}

TEST_F(ModelPullsTest, AHeldLockSkipsTheRoundWithoutStartingLlamaServer) {
  lock_->held.store(true);
  auto result = round("first-boot");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, PullOutcome::kSkipped);
  EXPECT_TRUE(logged("[WATCHDOG:first-boot] pull skipped — another pull already in progress"));
  EXPECT_FALSE(logged("Preparing llama-server"));
  // Not even the listing is asked for, since the lock is tried before anything else.
  EXPECT_TRUE(ollama_.requests().empty());
  EXPECT_TRUE(lock_->held.load()) << "the holder keeps it";
}

// Does without the fixture because the runtime has to be destroyed inside the test, while the
// round is still blocked in a pull.
TEST(ModelPullsAbandoned, ARoundAbandonedMidPullLeavesTheLockFree) {
  FakeOllama ollama;
  auto stream = std::make_shared<ReplyStream>();
  ollama.script_every_pull({.stream = stream});
  ScopedEnv host("OLLAMA_HOST", ollama.host());
  // The lock and the promise are declared outside the runtime's scope, so they can be examined
  // after it has gone.
  auto lock = std::make_shared<ModelPullLock>();
  auto result = std::make_shared<std::promise<std::optional<RoundResult>>>();
  {
    ManualClock clock;
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .scheduler = &clock});
    shell::AppHandle app(runtime);
    runtime.post_blocking([app, lock, result] { result->set_value(ensure_required_models(app, "recovery", lock)); });
    // By the second request the round holds the lock and waits on a stream that this test never
    // ends, so only the shutdown can finish it.
    ollama.server().wait_for_requests(2);  // the listing, then the first pull
    stream->send("{\"status\":\"pulling\"}\n");
    EXPECT_TRUE(lock->held.load());
  }  // the runtime stops under the round
  auto future = result->get_future();
  // The zero wait shows that the round had already ended when the runtime's destructor returned.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(future.get()) << "no outcome";
  // The early return never reaches the explicit release; the hold's destructor clears the flag.
  EXPECT_FALSE(lock->held.load());
}

}  // namespace
}  // namespace kestro::llm::test
