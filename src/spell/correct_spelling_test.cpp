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

// With the system's English dictionary beside a vault's words: every word of
// a correct English question is left as typed, though each question holds a
// word one letter from exactly one vault word (wrote/write, renew/renews,
// mouse/house, were/where, ...); a misspelling is still repaired against the
// vault.
TEST(CorrectQuerySpelling, CorrectEnglishIsNeverRewritten) {
  const std::shared_ptr<const EnglishWords> english = EnglishWords::load();
  ASSERT_TRUE(english) << "the en_US dictionary of hunspell-en-us is missing (scripts/setup.sh installs it)";
  const SpellCorrector corrector = build_spell_corrector(
      {"write",    "mythical", "month",  "home",  "insurance", "policy", "renews", "water",  "damages", "excess",
       "contract", "notice",   "period", "days",  "needs",     "house",  "tenant", "report", "invoice", "paid",
       "where",    "salary",   "rises",  "years", "cover",     "leave",  "bills",  "signer"},
      {}, english);
  const std::vector<std::string> correct = {
      "Who wrote The Mythical Man-Month?",
      "When does my home insurance policy renew?",
      "When does my policy renew?",
      "What is the excess for water damage?",
      "How many days notice does the contract need?",
      "Which mouse did the tenant report?",
      "Were the invoices paid on time?",
      "Does my salary rise next year?",
      "Who covers the house repairs?",
      "Where is the lease kept?",
      "When were the bills paid?",
      "Who signed the lease in London?",
  };
  for (const std::string& question : correct) {
    const SpellingResult result = correct_query_spelling(corrector, question);
    EXPECT_EQ(result.corrected_text, question);
    EXPECT_THAT(result.unrecognised_words, IsEmpty()) << question;
    // Without the dictionary the same question is rewritten: the vault's
    // words alone mistake correct English for typing errors.
    EXPECT_NE(
        correct_query_spelling(corrector_over({corrector.vocabulary().begin(), corrector.vocabulary().end()}), question)
            .corrected_text,
        question);
  }
  struct Case {
    std::string question;
    std::string corrected;
  };
  const std::vector<Case> misspelt = {
      {"Who writte The Mythical Man-Month?", "Who write The Mythical Man-Month?"},
      {"When does my insurence renew?", "When does my insurance renew?"},
      {"What is the excesss for water damage?", "What is the excess for water damage?"},
  };
  for (const Case& c : misspelt) {
    EXPECT_EQ(correct_query_spelling(corrector, c.question).corrected_text, c.corrected) << c.question;
  }
  const SpellCorrector brooks = build_spell_corrector({"brooks", "wrote", "mythical", "month"}, {}, english);
  EXPECT_EQ(correct_query_spelling(brooks, "Who wrot The Mythical Man-Month?").corrected_text,
            "Who wrote The Mythical Man-Month?");
  // A dictionary that is not there gives nothing: the vault alone decides.
  EXPECT_FALSE(EnglishWords::load("/nonexistent", "en_US"));
  EXPECT_FALSE(EnglishWords::load(kEnglishDictionaryDir, "xx_XX"));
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
