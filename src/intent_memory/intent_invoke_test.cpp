// Intent memory in the built program: the start-up seeding against a fake
// Ollama, and the pair similarity and feedback commands through `invoke`.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/record.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/served_program.h"

namespace kestro::intent_memory {
namespace {

using namespace std::chrono_literals;
using testing::EmbedMode;

// The steps share one program because each builds on the rows left by the one before: seeding
// stores 'hello' at 0.5, the positive feedback raises that row, and the fake is then taken down so
// that the same two commands show how they fail.
TEST(IntentMemoryInvoke, SeedsAtStartAndLearnsFromFeedback) {
  testing::FakeOllama ollama;
  testing::ServedProgram program({.env = {{"OLLAMA_HOST", ollama.host()}}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  // Seeding runs in the background, so this record is the sign that its inserts are over; counting
  // rows earlier would race with them.
  ASSERT_TRUE(program.wait_for_log("[intent_memory] seeded 68 examples")) << program.log_text();
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  // Gives -1 when the query fails, which no COUNT can return, so a failure is not taken for an
  // empty table.
  const auto number = [&](const std::string& sql) {
    auto c = pool->acquire();
    EXPECT_TRUE(c);
    auto row = (*c)->query_one(sql);
    return (row && *row) ? (**row).integer("n").value_or(-1) : -1;
  };
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM intent_memory WHERE source = 'seed' AND confidence = 0.5"), 68);

  auto same = program.invoke("query_pair_similarity", R"({"a":"hello","b":"hello"})");
  ASSERT_EQ(same.exit_code, 0) << same.out;
  auto value = json::parse(same.out);
  ASSERT_TRUE(value && value->as_f64()) << same.out;
  EXPECT_NEAR(*value->as_f64(), 1.0, 2e-7);

  auto up = program.invoke("submit_message_feedback", R"({"queryText":"hello","positive":true})");
  EXPECT_EQ(up.exit_code, 0) << up.out;
  EXPECT_EQ(up.out, "null");
  // The step of 0.15 takes the seed from 0.5 to 0.65 and leaves its source alone. The comparison
  // has a tolerance because the sum is made in floating point.
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM intent_memory WHERE query_text = 'hello' AND source = 'seed' AND "
                   "abs(confidence - 0.65) < 1e-9"),
            1);

  ollama.set_embed_mode(EmbedMode::kDown);
  EXPECT_EQ(program.invoke("query_pair_similarity", R"({"a":"hello","b":"hello"})").out, "null");
  auto down = program.invoke("submit_message_feedback", R"({"queryText":"hello","positive":false})");
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "Ollama unavailable — cannot embed feedback query");
  // Both events were recorded (each in the background).
  for (int i = 0; i < 2000 && number("SELECT COUNT(*) AS n FROM learning_events WHERE kind IN "
                                     "('thumb_up', 'thumb_down')") < 2;
       ++i) {
    // Up to 2000 waits of 10 ms, so the events get at least 20 seconds before the check below
    // fails.
    std::this_thread::sleep_for(10ms);
  }
  // The negative feedback counts here although it failed above: its event does not depend on the
  // embedding.
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM learning_events WHERE kind IN ('thumb_up', 'thumb_down')"), 2);
}

}  // namespace
}  // namespace kestro::intent_memory
