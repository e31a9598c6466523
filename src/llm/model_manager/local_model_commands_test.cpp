// The local model commands through the dispatcher, in process, against the
// fake Ollama, on a manual clock.
#include "llm/model_manager/local_model_commands.h"

#include <gtest/gtest.h>

#include "llm/model_manager/model_pulls.h"
#include "tests/support/ollama_test_fixture.h"

namespace kestro::llm::test {
namespace {

// Registers the commands in the constructor, where gtest's ASSERT macros cannot be used because
// they return. A failed registration is therefore recorded while the test body still runs.
class LocalModelCommandsTest : public OllamaFixture {
 protected:
  LocalModelCommandsTest() { EXPECT_TRUE(register_local_model_commands(app_.commands())); }
};

TEST_F(LocalModelCommandsTest, ListGivesOneEntryPerModelAndNothingOnAFailedStatus) {
  ollama_.add_model({"m", gguf_, {}, 1610612736, "2026-03-01T10:00:00.5+01:00"});
  ollama_.add_model({"big", gguf_, {}, 5368709120, ""});
  auto listed = answer(call("list_local_models"));
  ASSERT_TRUE(listed) << listed.error().message;
  // The sizes are 1.5 and 5 times 2^30 bytes, so size_gb comes out exact, and the entries keep the
  // order in which the models were added.
  EXPECT_EQ(listed->dump(),
            R"([{"modified_at":"2026-03-01T10:00:00.5+01:00","name":"m","size_bytes":1610612736,"size_gb":1.5},)"
            R"({"modified_at":"","name":"big","size_bytes":5368709120,"size_gb":5.0}])");
  // The server does answer here, only with a 500, so the command succeeds with an empty array.
  ollama_.fail_tags(1, 500);
  auto failed = answer(call("list_local_models"));
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->dump(), "[]");
  // With no server expected at this address the fetch itself fails, and that error reaches the
  // caller. The override works after registration because the handler reads the host on each call.
  ScopedEnv nowhere("OLLAMA_HOST", "http://127.0.0.1:9");
  auto refused = answer(call("list_local_models"));
  EXPECT_FALSE(refused);
}

TEST_F(LocalModelCommandsTest, DeleteCountsAModelOllamaDoesNotHoldAsDone) {
  add_model("m");
  auto deleted = answer(call("delete_local_model", R"({"name":"m"})"));
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(deleted->is_null());
  EXPECT_TRUE(ollama_.model_names().empty());
  const auto requests = ollama_.requests();
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.back().body, R"({"name":"m"})");
  // The model was removed by the first call, so this one takes the path where a missing model
  // counts as done and the reply is null again.
  auto missing = answer(call("delete_local_model", R"({"name":"m"})"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_TRUE(missing->is_null());
  ollama_.fail_delete(1, 500);
  auto failed = answer(call("delete_local_model", R"({"name":"m"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Ollama returned 500 Internal Server Error");
}

TEST_F(LocalModelCommandsTest, ASecondDownloadIsRefusedAtOnceWhileTheFirstPulls) {
  // The test holds this stream open, which keeps the first pull in flight, and its lock held,
  // until finish is called.
  auto stream = std::make_shared<ReplyStream>();
  ollama_.script_pull("m", {.stream = stream});
  auto first = call("download_bootstrap_model", R"({"model":"m"})");
  // Once the pull request has arrived, the first command has taken the lock, sent its event and
  // passed the readiness probe, so the checks below do not race with it.
  ASSERT_TRUE(eventually([&] { return requests_to("/api/pull") == 1; }));
  EXPECT_EQ(
      events(),
      std::vector<std::string>{
          R"(model-download-progress {"completed":0,"done":false,"model":"m","status":"Connecting…","total":0})"});
  auto second = answer(call("download_bootstrap_model", R"({"model":"other"})"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A model pull is already in progress. Please wait.");
  EXPECT_EQ(events().size(), 1u) << "the refused one sends nothing";

  // The last line carries no counts, so the final event shows completed and total as 0 although
  // the line before reported 1 of 2.
  stream->send("{\"status\":\"pulling\",\"completed\":1,\"total\":2}\n{\"status\":\"success\"}\n");
  stream->finish();
  auto done = answer(std::move(first));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(events().back(),
            R"(model-download-progress {"completed":0,"done":true,"model":"m","status":"success","total":0})");
  // The lock hold is a local of the handler, so it is gone by the time the reply is delivered.
  EXPECT_FALSE(lock_->held.load());
}

TEST_F(LocalModelCommandsTest, ADownloadWithoutOllamaTriesSixTimesFiveSecondsApartThenFreesTheLock) {
  FakeHttpServer down;
  // Guards the recorded times, which the route callback writes while the test body runs.
  std::mutex mu;
  std::vector<SteadyTime> tries;
  down.route("GET", "/api/tags", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    tries.push_back(clock_.steady_now());
    return FakeResponse::json("{}", 503);
  });
  ScopedEnv host("OLLAMA_HOST", down.url());
  auto reply = call("download_bootstrap_model", R"({"model":"m"})");
  // The pauses between tries wait on the manual clock, so the test has to keep driving it until
  // the reply is ready.
  ASSERT_TRUE(drive_until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
  auto failed = reply.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, std::string(kOllamaNotRunning));
  // Exactly two events: the six failed probes report nothing individually, and the closing one
  // repeats the error text of the reply.
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"(model-download-progress {"completed":0,"done":false,"model":"m","status":"Connecting…","total":0})",
                R"(model-download-progress {"completed":0,"done":false,"model":"m","status":")" +
                    std::string(kOllamaNotRunning) + R"(","total":0})"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(tries.size(), 6u);
  // Six tries give five gaps to compare. The pause after the last try has no later probe to
  // measure it by.
  for (std::size_t i = 1; i < tries.size(); ++i) {
    // 5 s apart (the clock moves a second at a time while work runs).
    EXPECT_GE(tries[i] - tries[i - 1], 5s);
    // The upper bound leaves room for one extra one-second clock step between a pause ending and
    // the next probe being recorded.
    EXPECT_LE(tries[i] - tries[i - 1], 6s);
  }
  EXPECT_FALSE(lock_->held.load());
}

}  // namespace
}  // namespace kestro::llm::test
