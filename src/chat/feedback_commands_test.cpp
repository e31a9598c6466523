/*
 * Drives both feedback commands through the app's command registry against a fake Ollama and
 * checks the change in stored confidence and source, the answer, the log and the learning event.
 * The fixture fixes the question's embedding, and each test stores examples at a chosen similarity
 * to it, so the test decides which row is nearest. Events are recorded in the background and have
 * to be polled for, while confidence can be read as soon as a command has answered.
 */
#include "chat/feedback_commands.h"

#include <gtest/gtest.h>

#include "tests/support/intent_test_fixture.h"

namespace kestro::chat {
namespace {

using intent_memory::test::eventually;
using testing::FakeOllama;

constexpr std::string_view kQuestion = "how do I file my taxes?";

class Feedback : public intent_memory::test::IntentMemoryFixture {
 protected:
  Feedback() {
    EXPECT_TRUE(register_feedback_commands(app_.commands()));
    // The embedding is tied to this exact text. The similarities given to example() are measured
    // against this vector.
    ollama_.place_embedding(std::string(kQuestion), FakeOllama::axis_vector());
  }
  // Sends the arguments as JSON by name, so a renamed key in the handlers would show up here.
  std::string feedback(std::string_view command, bool positive) {
    json::Value args;
    args.member("queryText") = kQuestion;
    args.member("positive") = positive;
    return answer(std::string(command), args.dump());
  }
  std::string thumbs(bool up) { return feedback("submit_message_feedback", up); }
  std::string implicit(bool up) { return feedback("submit_implicit_feedback", up); }
  // An example at this similarity to the question.
  std::int64_t example(float similarity, const std::string& source, double confidence) {
    return add_example("example", FakeOllama::vector_at_similarity(similarity), source, confidence);
  }
  // The count must equal `times` exactly. Waiting is needed because the command does not wait for
  // its event to be written.
  bool event_recorded(std::string_view kind, std::int64_t times = 1) {
    return eventually([&] {
      return number("SELECT COUNT(*) AS n FROM learning_events WHERE kind = '" + std::string(kind) + "'") == times;
    });
  }
};

TEST_F(Feedback, ThumbsUpRaisesASeedToTheCapAndKeepsItASeed) {
  const auto seed = example(1.0f, "seed", 0.5);
  // Each vote adds 0.15: 0.5, 0.65, 0.8, 0.95, and then 1.10 is held at 1.0. The last vote shows
  // that the cap stays put. Repeated additions gather rounding error, hence the tolerance.
  for (double expected : {0.65, 0.8, 0.95, 1.0, 1.0}) {
    EXPECT_EQ(thumbs(true), "null");
    EXPECT_NEAR(confidence_of(seed), expected, 1e-12);
    EXPECT_EQ(source_of(seed), "seed");
  }
  EXPECT_TRUE(logged("[intent_memory] feedback 👍 applied to entry " + std::to_string(seed) + " (sim=1.00, was 0.50)"))
      << log_text();
  EXPECT_TRUE(event_recorded("thumb_up", 5));
}

TEST_F(Feedback, ThumbsDownStopsASeedAtItsFloorAndNeverDeletesIt) {
  const auto seed = example(1.0f, "seed", 0.65);
  EXPECT_EQ(thumbs(false), "null");
  EXPECT_DOUBLE_EQ(confidence_of(seed), 0.5);
  // Already at 0.5, the seed must neither sink further nor disappear.
  EXPECT_EQ(thumbs(false), "null");
  EXPECT_DOUBLE_EQ(confidence_of(seed), 0.5);
  EXPECT_EQ(source_of(seed), "seed");
  EXPECT_TRUE(logged("[intent_memory] feedback 👎 applied to entry " + std::to_string(seed) + " (sim=1.00, was 0.65)"))
      << log_text();
  EXPECT_TRUE(event_recorded("thumb_down", 2));
}

TEST_F(Feedback, ExplicitNegativeFeedbackDeletesAWeakLearnedRowImplicitOnlyLowersIt) {
  // An implicit negative takes off 0.05, from 0.3 to 0.25, and the row stays.
  const auto confirmed = example(1.0f, "thumbs_up", 0.3);
  EXPECT_EQ(implicit(false), "null");
  EXPECT_DOUBLE_EQ(confidence_of(confirmed), 0.25);
  EXPECT_TRUE(event_recorded("implicit_neg"));
  // Puts the confidence back, so the explicit verdict starts from the same value and only the kind
  // of feedback differs.
  exec("UPDATE intent_memory SET confidence = 0.3");
  EXPECT_EQ(thumbs(false), "null");
  EXPECT_EQ(source_of(confirmed), "(deleted)");
}

TEST_F(Feedback, ThumbsUpConfirmsALearnedRowAtTheCap) {
  // 0.9 + 0.15 would be 1.05 and is held at 1.0. Unlike a seed, a row with source "llm" becomes
  // "thumbs_up" when confirmed.
  const auto learned = example(1.0f, "llm", 0.9);
  EXPECT_EQ(thumbs(true), "null");
  EXPECT_DOUBLE_EQ(confidence_of(learned), 1.0);
  EXPECT_EQ(source_of(learned), "thumbs_up");
  // Implicit positive feedback takes smaller steps.
  const auto other = add_example("other", FakeOllama::axis_vector(), "llm", 0.5, "-1 days");
  // Both rows now match the question equally well, and the change is expected on `other`: 0.5 +
  // 0.05 is 0.55.
  EXPECT_EQ(implicit(true), "null");
  EXPECT_DOUBLE_EQ(confidence_of(other), 0.55);
  EXPECT_EQ(source_of(other), "thumbs_up");
  EXPECT_TRUE(event_recorded("implicit_pos"));
}

TEST_F(Feedback, TheNearestExampleMustReachTheThreshold) {
  // Just short of 0.70, and printed as 0.69 in the message.
  const auto far = example(0.6949f, "seed", 0.5);
  EXPECT_EQ(thumbs(true), "ERR: Best match similarity 0.69 below 0.70 threshold");
  EXPECT_EQ(confidence_of(far), 0.5);
  // Implicit feedback wants 0.78; it only logs why it did nothing.
  exec("DELETE FROM intent_memory");
  // 0.77 would satisfy the explicit threshold of 0.70 but misses the implicit one, so this shows
  // that the two limits are separate.
  const auto close = example(0.77f, "seed", 0.5);
  EXPECT_EQ(implicit(true), "null");
  EXPECT_EQ(confidence_of(close), 0.5);
  EXPECT_TRUE(logged("[intent_memory] implicit feedback skipped: Best match similarity 0.77 below 0.78 threshold"))
      << log_text();
  // Exactly at the threshold applies: 7 / sqrt(49 + 49 + 1 + 1) is 0.7 in
  // single precision.
  exec("DELETE FROM intent_memory");
  std::vector<float> at(768, 0.0f);
  at[0] = 7.0f;
  at[2] = 7.0f;
  at[3] = 1.0f;
  at[4] = 1.0f;
  const auto edge = add_example("edge", at, "seed", 0.5);
  EXPECT_EQ(thumbs(true), "null");
  EXPECT_DOUBLE_EQ(confidence_of(edge), 0.65);
}

TEST_F(Feedback, OfTwoEqualCandidatesTheOneReadLaterChanges) {
  // Read most recently used first: the never-used older row comes later.
  const auto recent =
      add_example("recent", FakeOllama::axis_vector(), "seed", 0.5, "-10 days", 1, "2099-01-01 00:00:00");
  // Same vector and same confidence as the row before, so only the reading order can decide
  // between them.
  const auto older = add_example("older", FakeOllama::axis_vector(), "seed", 0.5, "-5 days");
  EXPECT_EQ(thumbs(true), "null");
  EXPECT_EQ(confidence_of(recent), 0.5);
  EXPECT_DOUBLE_EQ(confidence_of(older), 0.65);
  // Rows below 0.1 are not candidates.
  exec("DELETE FROM intent_memory");
  // The vector matches perfectly, so only the confidence of 0.09 rules the row out. The error is
  // therefore "no entry" and not a similarity below the threshold.
  add_example("faint", FakeOllama::axis_vector(), "llm", 0.09);
  EXPECT_EQ(thumbs(true), "ERR: No matching intent memory entry found");
}

TEST_F(Feedback, WithoutAnEmbeddingTheEventIsStillRecorded) {
  const auto seed = example(1.0f, "seed", 0.5);
  ollama_.set_embed_mode(testing::EmbedMode::kDown);
  EXPECT_EQ(thumbs(false), "ERR: Ollama unavailable — cannot embed feedback query");
  // The event is started before the embedding is requested, so a failed embedding cannot prevent
  // it.
  EXPECT_TRUE(event_recorded("thumb_down"));
  EXPECT_EQ(implicit(true), "null");
  EXPECT_TRUE(event_recorded("implicit_pos"));
  EXPECT_TRUE(logged("[intent_memory] implicit feedback skipped: Ollama unavailable — cannot embed feedback query"))
      << log_text();
  EXPECT_EQ(confidence_of(seed), 0.5);
  // An empty table.
  ollama_.set_embed_mode(testing::EmbedMode::kVectors);
  exec("DELETE FROM intent_memory");
  // Embedding works again here, so this error comes from the empty table alone.
  EXPECT_EQ(thumbs(true), "ERR: No matching intent memory entry found");
  // The question never reaches the log.
  EXPECT_EQ(log_text().find(kQuestion), std::string::npos);
}

}  // namespace
}  // namespace kestro::chat
