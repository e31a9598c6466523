#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "spell/spell_corrector.h"

namespace kestro::spell {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

SpellCorrector corrector_over(std::vector<std::string> words, std::vector<std::string> whitelist = {}) {
  return build_spell_corrector(std::move(words), std::move(whitelist));
}

TEST(CorrectQuerySpelling, CorrectsSingleEditsAndReportsWhatItCannot) {
  const SpellCorrector corrector = corrector_over({"invoice", "cart", "card", "claim"}, {"invoize"});
  struct Case {
    std::string question;
    std::string corrected;
    std::vector<std::string> unrecognised;
  };
  const std::vector<Case> cases = {
      // Replaced, missing and extra letters; punctuation around the word
      // stays; capitals are not carried over; a known word in capitals passes.
      {"Invoise (invoise), invoce invoicee INVOICE", "invoice (invoice), invoice invoice INVOICE", {}},
      // Two swapped neighbours are two replacements: no candidate.
      {"inovice", "inovice", {"inovice"}},
      // Two candidates (cart, card).
      {"carx?", "carx?", {"carx"}},
      // Short cores and inner non-letters are not tested.
      {"teh don't e-mail mp3s a.b 42", "teh don't e-mail mp3s a.b 42", {}},
      // Whitelisted, although one letter from "invoice".
      {"Invoize", "Invoize", {}},
      // Reported once per occurrence, in order.
      {"zzzz carx ZZZZ", "zzzz carx ZZZZ", {"zzzz", "carx", "zzzz"}},
      // An accented first or last letter belongs to the core, which then
      // holds a non-ASCII letter and passes untested.
      {"\xc3\xa9"
       "claim \xc3\xa9"
       "clair clair\xc3\xa9",
       "\xc3\xa9"
       "claim \xc3\xa9"
       "clair clair\xc3\xa9",
       {}},
      // White space of any kind collapses to single spaces, even when
      // nothing changes; Unicode white space (no-break space) separates.
      {"\t claim\n\ncart  \xc2\xa0"
       "card ",
       "claim cart card",
       {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const SpellingResult result = correct_query_spelling(corrector, c.question);
    EXPECT_EQ(result.corrected_text, c.corrected) << c.question;
    EXPECT_THAT(result.unrecognised_words, ElementsAreArray(c.unrecognised)) << c.question;
  }
}

TEST(CorrectQuerySpelling, TheEditTestIsExactAboutWhichCharacterDiffers) {
  const SpellCorrector corrector = corrector_over({"abcdef"});
  struct Case {
    std::string word;
    bool corrected;
  };
  const std::vector<Case> cases = {
      {"xbcdef", true},  {"abcdex", true},   {"bcdef", true},    {"abcde", true},
      {"abcdefx", true}, {"xabcdef", true},  {"abxdexf", false}, {"xbcdex", false},
      {"bacdef", false}, {"abcdexy", false}, {"acdf", false},
  };
  for (const auto& c : cases) {
    const SpellingResult result = correct_query_spelling(corrector, c.word);
    EXPECT_EQ(result.corrected_text, c.corrected ? "abcdef" : c.word) << c.word;
    EXPECT_EQ(result.unrecognised_words.empty(), c.corrected) << c.word;
  }
}

TEST(CorrectQuerySpelling, AnEmptyVocabularyReturnsTheTextByteForByte) {
  const std::string question = "  Invoise\t(invoise),\n\xff teh  ";
  const SpellingResult result = correct_query_spelling(corrector_over({}, {"invoise"}), question);
  EXPECT_EQ(result.corrected_text, question);
  EXPECT_THAT(result.unrecognised_words, IsEmpty());
}

TEST(CorrectQuerySpelling, TheLogNeverHoldsTheQuestionsWords) {
  log::CaptureScope capture(log::Level::kDebug);
  const SpellingResult result = correct_query_spelling(corrector_over({"invoice"}), "invoise inovice");
  EXPECT_EQ(result.corrected_text, "invoice inovice");
  const std::string text = capture.sink().text();
  EXPECT_NE(text.find("[spell] corrected a word of 7 letters to one of 7 letters"), std::string::npos) << text;
  EXPECT_EQ(text.find("invoise"), std::string::npos) << text;
  EXPECT_EQ(text.find("inovice"), std::string::npos) << text;
  EXPECT_EQ(text.find("invoice"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestro::spell
