/*
 * Checks the rule classification, the follow-up test, the stored phrases and patterns, and the
 * route-model choice. The table tests share one set of built-in rules and do not change it. The
 * routing test puts an orchestrator over a temporary sensor folder: it writes a temperature file,
 * calls thermal_ok or select_route_model, then looks at the thermal flag and at the current and
 * previous ids. Flag and ids carry over from step to step, so its steps cannot be reordered.
 */
#include "query/orchestrator/intent_router.h"

#include <gtest/gtest.h>

#include "query/orchestrator/orchestrator.h"
#include "tests/support/temp_dir.h"

namespace kestro::query {
namespace {

const IntentRules& rules() {
  // Built on the first call and kept for the whole run, so the patterns are not compiled again for
  // each question.
  static const IntentRules built = default_intent_rules();
  return built;
}

TEST(IntentRules, ClassifyTheQuestionsOfTheRoutingTable) {
  struct Case {
    std::string_view text;
    QueryIntent intent;
    bool matched;
  };
  using enum QueryIntent;
  const Case cases[] = {
      // Meta phrases come first, even where chat_regex would also claim it.
      {"what can you do", kGroundTruth, true},
      {"tell me about kestro", kGroundTruth, true},
      // Byte-exact: no phrase hit with a capital W; search_regex's "what is".
      {"What is my vault?", kSearch, true},
      // No word boundaries in the phrase test ("ai brain").
      {"any ai brainstorming tips", kGroundTruth, true},
      {"hello", kChat, true},
      {"good morning!", kChat, true},
      // The greeting must span the whole text; "where" then claims it.
      {"hello, where is my report", kSearch, true},
      {"thanks, that was helpful", kChat, true},
      // search_regex is tested before opinion_regex.
      {"what is the difference between A and B", kSearch, true},
      {"difference between A and B", kChat, true},
      // chat_regex is tested before search_regex.
      {"how does a heat pump work", kChat, true},
      {"how much does a heat pump cost", kSearch, true},
      {"summarise this", kChat, true},
      {"summarise my notes", kSearch, true},
      {"Can you give me an example of recursion", kChat, true},
      {"which would you recommend", kChat, true},
      // Nothing claims it.
      {"the quarterly figures for Bremen", kSearch, false},
      {"", kSearch, false},
  };
  // Intents are compared by name so that a failed case prints a word such as Chat, not a number.
  for (const auto& c : cases) {
    const auto [intent, matched] = classify_rules(rules(), c.text);
    EXPECT_EQ(debug_name(intent), debug_name(c.intent)) << c.text;
    EXPECT_EQ(matched, c.matched) << c.text;
  }
}

TEST(IntentRules, FollowUpsAreShortOrLeanOnTheConversation) {
  struct Case {
    std::string_view text;
    bool follow_up;
  };
  const Case cases[] = {
      {"So what were the sales in March", true},  // a conjunction at the start
      {"Sorting the reports by date", false},     // no word boundary after "So"
      {"what then", true},                        // fewer than four words
      {"and London?", true},
      {"", true},
      {"   ", true},
      {"Please list every item therefore needed today", false},
      {"Please list every item there is today", true},
      {"Could you also list the invoices", true},
      {"What did the board decide in 2019", false},
      {"  but what did the board decide", true},
      {"Tell Me More about the contract terms", true},
      {"one\u00a0two\u2003three four", false},  // Unicode white space splits words
  };
  // The word count alone settles the short texts: an empty or blank one has no words, which is
  // fewer than four. The no-break and em spaces make "one two three four" four words; a split at
  // ASCII blanks alone would see two and call it a follow-up.
  for (const auto& c : cases) EXPECT_EQ(is_follow_up_query(rules().router, c.text), c.follow_up) << c.text;
}

TEST(IntentRules, PhrasesAndPatternsAsStored) {
  EXPECT_EQ(built_in_intent_patterns().search.size(), 347u);
  // (?ix) ignores letter case and lets the pattern carry white space and comments. The newline
  // after the heading ends that comment; without it the pattern text that follows would be
  // swallowed by the comment.
  EXPECT_TRUE(built_in_intent_patterns().chat.starts_with("(?ix)\n# Greetings\n"));
  EXPECT_TRUE(built_in_intent_patterns().opinion.starts_with("(?ix)\n# AI opinion / preference requests\n"));
  const auto built_in = meta_phrases({});
  ASSERT_EQ(built_in.size(), 40u);
  EXPECT_EQ(built_in.front(), "what is kestro");
  EXPECT_EQ(built_in.back(), "what do i have in my vault");
  // The product's phrases come first; an unset or empty one is left out.
  EXPECT_EQ(meta_phrases({"kestro.example", "api.kestro.example"}).size(), 42u);
  EXPECT_EQ(meta_phrases({"kestro.example", "api.kestro.example"})[1], "api.kestro.example");
  EXPECT_EQ(meta_phrases({"", std::nullopt}).size(), 40u);
  auto matcher = build_meta_phrase_matcher(meta_phrases({"kestro.example", std::nullopt}));
  ASSERT_TRUE(matcher);
  EXPECT_TRUE(matcher->occurs_in("is kestro.example down"));
  EXPECT_FALSE(matcher->occurs_in("is Kestro.example down"));
  EXPECT_FALSE(build_meta_phrase_matcher({}));
}

TEST(IntentRules, APatternThatDoesNotCompileNamesItself) {
  IntentPatterns broken = built_in_intent_patterns();
  // An unmatched closing parenthesis is a syntax error in the pattern. The other three texts stay
  // as they are and compile, so the message has to name the opinion pattern.
  broken.opinion += ")";
  auto router = compile_intent_regexes(broken);
  ASSERT_FALSE(router);
  EXPECT_TRUE(router.error().message.starts_with("IntentRouter regex compilation failed: opinion_regex: "))
      << router.error().message;
  EXPECT_TRUE(compile_intent_regexes());
}

// An orchestrator over a sensor folder of the test's.
class RouteModelTest : public ::testing::Test {
 protected:
  // The sensor files hold thousandths of a degree: "80000" is 80 °C.
  void set_zone(const std::string& millidegrees) {
    testing::write_file(root_ / "class/thermal/thermal_zone0/temp", millidegrees + "\n");
  }
  // Declared before orchestrator_, whose initializer takes the path of this folder.
  testing::TempDir root_;
  // The route choice uses neither the vault root nor the web-search client, so both are left empty
  // here.
  QueryOrchestrator orchestrator_{std::nullopt, nullptr, default_intent_rules(),
                                  platform::ThermalSensors(root_.path())};
};

TEST_F(RouteModelTest, HeatTakesPrecedenceOverTheIntent) {
  EXPECT_TRUE(orchestrator_.thermal_flag());
  EXPECT_EQ(orchestrator_.current_route_model(), std::nullopt);
  // No sensors: cool.
  EXPECT_EQ(select_route_model(orchestrator_, QueryIntent::kChat), "llama3.1:8b");
  EXPECT_EQ(orchestrator_.previous_route_model(), std::nullopt);

  set_zone("80000");  // exactly 80 °C is not hot
  testing::write_file(root_ / "class/hwmon/hwmon0/temp1_input", "79000\n");
  // The hottest of 80 and 79 is 80, and the test is strictly greater, so the machine counts as
  // cool and the intent decides.
  EXPECT_EQ(select_route_model(orchestrator_, QueryIntent::kGroundTruth), "GROUND_TRUTH_INJECTION");
  EXPECT_TRUE(orchestrator_.thermal_flag());
  EXPECT_EQ(orchestrator_.current_route_model(), "GROUND_TRUTH_INJECTION");
  EXPECT_EQ(orchestrator_.previous_route_model(), "llama3.1:8b");
  EXPECT_EQ(select_route_model(orchestrator_, QueryIntent::kSearch), "llama3.1:8b");
  EXPECT_EQ(orchestrator_.previous_route_model(), "GROUND_TRUTH_INJECTION");

  testing::write_file(root_ / "class/hwmon/hwmon0/temp1_input", "80500\n");
  // Writing the file changes nothing in the orchestrator: the flag keeps its last value until
  // thermal_ok reads the sensors, finds 80.5 and stores false.
  EXPECT_TRUE(orchestrator_.thermal_flag());
  EXPECT_FALSE(thermal_ok(orchestrator_));
  EXPECT_FALSE(orchestrator_.thermal_flag());
  // Set back by hand so that the false seen below must come from select_route_model itself.
  orchestrator_.set_thermal_flag(true);
  EXPECT_EQ(select_route_model(orchestrator_, QueryIntent::kGroundTruth), "qwen2.5:3b");
  EXPECT_FALSE(orchestrator_.thermal_flag());
  EXPECT_EQ(select_route_model(orchestrator_, QueryIntent::kChat), "qwen2.5:3b");

  // Cool again.
  testing::write_file(root_ / "class/hwmon/hwmon0/temp1_input", "41000\n");
  EXPECT_TRUE(thermal_ok(orchestrator_));
  EXPECT_EQ(classify_meta_intent(orchestrator_, "hello"), QueryIntent::kChat);
  // Nothing matches here, yet the result is Search: the intent alone cannot tell this from a real
  // search match.
  EXPECT_EQ(classify_meta_intent(orchestrator_, "the quarterly figures"), QueryIntent::kSearch);
}

}  // namespace
}  // namespace kestro::query
