/*
 * Checks two ways of finding phrases in text: regular expressions that follow Unicode rules, and
 * an automaton that compares raw bytes. Table rows pair an input with the expected yes or no, and
 * the remaining checks pin down which patterns and phrase sets are refused.
 */
#include "text/regex.h"

#include <gtest/gtest.h>

#include "text/substring_automaton.h"

namespace kestro::text {
namespace {

TEST(Regex, FollowsUnicodeForCaseWordsAndWhiteSpace) {
  struct Case {
    std::string_view pattern;
    std::string_view subject;
    bool matches;
  };
  // In the (?x) rows blanks and # comments are not part of the pattern, so the last such pattern
  // amounts to ^hello[!.]*$ and the space in "hello there" stops it. In the final row \xff is a
  // regex escape for the character U+00FF, while the subject holds a lone byte FF, which is not
  // that character in UTF-8.
  const Case cases[] = {
      {R"((?i)\bstraße\b)", "DIE STRASSE", false},  // simple folding only
      {R"((?i)\bÉté\b)", "un été chaud", true},
      {R"(\bcafé\b)", "un café noir", true},
      {R"(\bcaf\b)", "un café noir", false},  // é is a word character
      {R"(a\sb)", "a\u00a0b", true},          // no-break space is white space
      {R"(^\s*so\b)", "\u2003so what", true},
      {"(?ix)\n# a comment line\n^ hello   # trailing comment\n [!.]* $", "hello!!", true},
      {"(?ix)\n# a comment line\n^ hello [!.]* $", "hello there", false},
      {R"(x)", "bad \xff byte then x", true},
      {R"(\xff)", "\xff", false},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.pattern << ": " << regex.error().message;
    EXPECT_EQ(regex->search(c.subject), c.matches) << c.pattern << " / " << c.subject;
  }
}

TEST(Regex, ACompileErrorSaysWhereItStopped) {
  auto regex = Regex::compile("(?i)\\b(where|find");
  ASSERT_FALSE(regex);
  // The pattern is 17 characters long, so the offset is its end, where the closing parenthesis was
  // still awaited.
  EXPECT_NE(regex.error().message.find("at offset 17"), std::string::npos) << regex.error().message;
  EXPECT_FALSE(Regex::compile("a{2,1}"));
}

TEST(SubstringAutomaton, FindsAnyPhraseAnywhereByteForByte) {
  const std::vector<std::string> phrases = {"ai brain", "brain overlay", "he", "she", "hers", "his", "vault"};
  auto automaton = SubstringAutomaton::build(phrases);
  ASSERT_TRUE(automaton);
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"any ai brainstorming tips", true},
      {"AI BRAIN", false},
      {"ushers", true},  // through failure links
      {"a brain overla", false},
      {"ahishe", true},
      {"", false},
      {"xyz", false},
      {"my vault", true},
      {"vaul t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(automaton->occurs_in(c.text), c.found) << c.text;
  // A phrase that occurs only as a suffix of another path.
  const std::vector<std::string> nested = {"abcd", "bc"};
  // The walk reaches "abc", which ends no phrase itself; it matches because its failure link leads
  // to "bc".
  EXPECT_TRUE(SubstringAutomaton::build(nested)->occurs_in("xabcx"));
  // Nothing to build from, or an empty phrase, which every text holds.
  EXPECT_FALSE(SubstringAutomaton::build(std::vector<std::string>{}));
  // One empty phrase refuses the whole set, even beside a usable one.
  EXPECT_FALSE(SubstringAutomaton::build(std::vector<std::string>{"a", ""}));
}

}  // namespace
}  // namespace kestro::text
