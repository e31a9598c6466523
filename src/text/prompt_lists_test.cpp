/*
 * Tests the list and map helpers with small inputs and exact results. Character counts are checked
 * with the same next_char that the fold uses, and the expected winner of a tie is read from the
 * map's own order, since that order is not fixed.
 */
#include "text/prompt_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text/unicode.h"

namespace kestro::text {
namespace {

using ::testing::ElementsAre;

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // next_char advances `pos`, so the loop counts characters and not bytes.
  for (std::size_t pos = 0; pos < text.size(); ++n) next_char(text, pos);
  return n;
}

std::string fold(std::string_view text) {
  std::string out;
  fold_normalized_chars(text, out);
  return out;
}

TEST(FoldNormalizedChars, OneCharacterPerCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The rows include characters of several bytes: "²" and "½" are kept as they are, while the dash
  // and the emoji each become one blank.
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello, World!", "Hello  World "},
      {"a-b,,c", "a b  c"},
      {"?!.,", "    "},
      {"x² + ½", "x²   ½"},
      {"Ärger—Щука", "Ärger Щука"},  // the dash is one character, one blank
      {"tab\there_now", "tab here now"},
      {"😀ok", " ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold(c.in), c.out) << c.in;
    // Compares lengths in characters, because byte lengths differ when a longer character turns
    // into a blank.
    EXPECT_EQ(char_count(fold(c.in)), char_count(c.in)) << c.in;
  }
}

TEST(FoldNormalizedChars, AppendsToTheCallersText) {
  std::string out = "q:";
  fold_normalized_chars("a.b", out);
  EXPECT_EQ(out, "q:a b");
}

// Order follows the raw keys before upper-casing: "Z" sorts ahead of the lower-case letters, so
// "Zeta" precedes "family".
TEST(CategorySections, HeadingsInByteOrderThenLines) {
  const CategoryLines facts = {
      {"work_context", {"a", "b"}},
      {"Zeta", {}},
      {"préférences", {"likes tea"}},
      {"family", {"one"}},
  };
  EXPECT_THAT(collect_category_sections(facts),
              ElementsAre("[ZETA]\n", "[FAMILY]\none", "[PRÉFÉRENCES]\nlikes tea", "[WORK CONTEXT]\na\nb"));
  EXPECT_THAT(collect_category_sections({}), ElementsAre());
}

// The first sentence contains "report" twice but scores 2 in all: one for "pdf" and one for
// "report". The second scores 0 and is dropped, yet later sentences keep their input positions.
TEST(KeywordSentences, ScoresByDistinctEntryAndKeepsIndexes) {
  const std::vector<std::string> sentences = {"The PDF Report lists two reports", "Nothing here.", "ÜBER pdf",
                                              "report"};
  const std::vector<std::string> keywords = {"pdf", "report"};
  EXPECT_THAT(score_keyword_sentences(sentences, keywords),
              ElementsAre(ScoredSentence{2, 0, "The PDF Report lists two reports"}, ScoredSentence{1, 2, "ÜBER pdf"},
                          ScoredSentence{1, 3, "report"}));

  // Entries count as listed; an empty entry occurs everywhere; keywords are
  // not lower-cased, so a capital keyword never matches.
  const std::vector<std::string> odd = {"über", "über", "", "PDF"};
  // The third sentence scores 3, from "über" listed twice plus the empty entry; the others score 1
  // from the empty entry alone.
  EXPECT_THAT(score_keyword_sentences(sentences, odd),
              ElementsAre(ScoredSentence{1, 0, sentences[0]}, ScoredSentence{1, 1, sentences[1]},
                          ScoredSentence{3, 2, sentences[2]}, ScoredSentence{1, 3, sentences[3]}));
  // Without keywords every score is 0, so nothing is returned.
  EXPECT_THAT(score_keyword_sentences(sentences, {}), ElementsAre());
}

TEST(Picks, LargestCountAndEmptyMap) {
  EXPECT_EQ(pick_majority_intent({}), std::nullopt);
  EXPECT_EQ(pick_top_keyword({}), std::nullopt);
  EXPECT_EQ(pick_majority_intent({{"Search", 2}}), CountEntry("Search", 2));

  CountMap votes = {{"Chat", 3}, {"Search", 5}, {"Action", 1}};
  EXPECT_EQ(pick_majority_intent(votes), CountEntry("Search", 5));
  // This pick consumes the map, so it has to come after the one that only reads `votes`.
  EXPECT_EQ(pick_top_keyword(std::move(votes)), CountEntry("Search", 5));

  // Among equal counts the last entry of the walk wins.
  const CountMap tie = {{"a", 4}, {"b", 4}, {"c", 1}};
  // Repeats the walk to find which of the two tied keys comes last in this map; naming "a" or "b"
  // outright would tie the test to one hash order.
  std::string last;
  for (const auto& [key, count] : tie) {
    if (count == 4) last = key;
  }
  EXPECT_EQ(pick_majority_intent(tie), CountEntry(last, 4));
  CountMap copy = tie;
  EXPECT_EQ(pick_top_keyword(std::move(copy)), CountEntry(last, 4));
}

TEST(MessageSizes, ContentFoldAndCompactLengths) {
  json::Object text_message;
  text_message["role"] = "user";
  text_message["content"] = "hello";
  json::Object number_message;
  number_message["content"] = 12;
  json::Object no_content;
  no_content["role"] = "system";
  json::Object array_content;
  array_content["content"] = json::Array{1, "x"};
  // The fourth message is a bare string and not an object, so it counts as "null" with 4 bytes and
  // its own text is not measured.
  const std::vector<json::Value> messages = {text_message, number_message, no_content, json::Value("not an object"),
                                             array_content};
  // 5 + 2 + 4 + 4 + len([1,"x"]) = 7
  EXPECT_EQ(message_content_fold(messages, 0), 22u);
  // The start value is simply added: 100 + 22.
  EXPECT_EQ(message_content_fold(messages, 100), 122u);
  EXPECT_EQ(message_content_fold({}, 3), 3u);

  // {"content":"hello","role":"user"} and "é" (4 bytes with quotes).
  const std::vector<json::Value> values = {text_message, json::Value("é")};
  // The object takes 33 bytes: 2 braces, 17 for the content pair, 1 comma and 13 for the role
  // pair.
  EXPECT_EQ(total_message_json_length(values, 0), 33u + 4u);
  EXPECT_EQ(total_message_json_length({}, 9), 9u);
}

}  // namespace
}  // namespace kestro::text
