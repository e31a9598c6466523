/*
 * Checks the pair similarity through the registered command, from JSON arguments to the text of
 * the answer, against a fake embedding server, and the number formatting on its own. The fixture's
 * constructor registers the command, so its tests can ask at once; they steer the result by
 * placing vectors or switching the server's mode first.
 */
#include "intent_memory/intent_commands.h"

#include <gtest/gtest.h>

#include "tests/support/intent_test_fixture.h"

namespace kestro::intent_memory {
namespace {

using test::EmbedMode;

class PairSimilarity : public test::IntentMemoryFixture {
 protected:
  PairSimilarity() { EXPECT_TRUE(register_intent_memory_commands(app_.commands())); }
  std::string similarity(const std::string& a, const std::string& b) {
    json::Value args;
    args.member("a") = a;
    args.member("b") = b;
    return answer("query_pair_similarity", args.dump());
  }
};

TEST_F(PairSimilarity, TwoEqualTextsAreAtOrNextToOne) {
  const std::string text = similarity("what is the current bitcoin price?", "what is the current bitcoin price?");
  auto value = json::parse(text);
  // Null parses as JSON too, so the value must also prove to be a number before it is read.
  ASSERT_TRUE(value && value->as_f64()) << text;
  // Rounding in the square roots can leave the cosine of equal vectors a step off 1, such as
  // 0.99999994, hence the tolerance.
  EXPECT_NEAR(*value->as_f64(), 1.0, 2e-7) << text;
  // Both requests were sent.
  EXPECT_EQ(ollama_.embed_requests(), 2u);
  // Texts that share no word are far apart.
  auto apart = json::parse(similarity("hello there", "quarterly report"));
  ASSERT_TRUE(apart && apart->as_f64());
  EXPECT_LT(*apart->as_f64(), 0.5);
}

TEST_F(PairSimilarity, VectorsOfUnequalLengthScoreZeroAndNoVectorGivesNull) {
  ollama_.place_embedding("three", {1.0f, 2.0f, 3.0f});
  ollama_.place_embedding("four", {1.0f, 2.0f, 3.0f, 4.0f});
  // Three floats against four is a score of 0, a number; null is kept for a text that got no
  // vector.
  EXPECT_EQ(similarity("three", "four"), "0.0");
  // One request fails: null.
  ollama_.set_embed_mode(EmbedMode::kStatus500, /*after=*/1);
  EXPECT_EQ(similarity("three", "three"), "null");
  for (EmbedMode mode : {EmbedMode::kDown, EmbedMode::kNotJson}) {
    ollama_.set_embed_mode(mode);
    EXPECT_EQ(similarity("three", "three"), "null");
  }
  // An absent argument is an error, unlike an absent vector.
  EXPECT_EQ(answer("query_pair_similarity", R"({"a":"x"})").rfind("ERR: invalid args", 0), 0u);
}

TEST(SimilarityValue, ShortestSinglePrecisionFormOrNull) {
  EXPECT_EQ(similarity_value(0.99999994f).dump(), "0.99999994");
  EXPECT_EQ(similarity_value(1.0f).dump(), "1.0");
  EXPECT_EQ(similarity_value(0.1f).dump(), "0.1");
  EXPECT_EQ(similarity_value(-0.3f).dump(), "-0.3");
  EXPECT_EQ(similarity_value(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
  EXPECT_EQ(similarity_value(std::numeric_limits<float>::infinity()).dump(), "null");
}

}  // namespace
}  // namespace kestro::intent_memory
