/*
 * Pins the character classes, case mappings, decoding and white-space functions to exact results.
 * The samples favour characters where a simpler rule would answer differently, such as blanks
 * outside ASCII, mappings that change the length of a text, and byte sequences that are not valid
 * UTF-8.
 */
#include "text/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::text {
namespace {

using ::testing::ElementsAre;

TEST(UnicodeClasses, LettersDigitsAndWhiteSpace) {
  struct Case {
    char32_t c;
    bool letter;
    bool digit;
    bool blank;
  };
  // The columns are letter, digit and blank. The underscore belongs to none of them, so it does
  // not count as part of a word here.
  const Case cases[] = {
      {U'a', true, false, false},           {U'Z', true, false, false}, {U'7', false, true, false},
      {U'_', false, false, false},          {U' ', false, false, true}, {U'\t', false, false, true},
      {U'\u00e9', true, false, false},   // é
      {U'\u0416', true, false, false},   // Cyrillic Zhe
      {U'\u00b2', false, true, false},   // superscript two
      {U'\u00bd', false, true, false},   // one half
      {U'\u0663', false, true, false},   // Arabic-Indic three
      {U'\u2167', true, true, false},    // Roman numeral eight: Nl and Alphabetic
      {U'\u00a0', false, false, true},   // no-break space
      {U'\u3000', false, false, true},   // ideographic space
      {U'\u200b', false, false, false},  // zero width space is not White_Space
      {U'\U0001F600', false, false, false},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the code point as a number.
    EXPECT_EQ(is_letter(c.c), c.letter) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_digit(c.c), c.digit) << static_cast<unsigned>(c.c);
    // The combined class needs no column of its own, as it must equal the other two joined.
    EXPECT_EQ(is_letter_or_digit(c.c), c.letter || c.digit) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_white_space(c.c), c.blank) << static_cast<unsigned>(c.c);
  }
}

TEST(UnicodeCase, FullMappings) {
  // Pure ASCII input, which takes the shortcut that skips ICU; the next line goes through ICU.
  EXPECT_EQ(to_lower("Vault BACKUP"), "vault backup");
  EXPECT_EQ(to_lower("ÄRGER Ünd ÖL"), "ärger ünd öl");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");       // final sigma
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // dotted capital I: two characters
  // One character becomes two, which a mapping from character to character could not produce.
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("work_context"), "WORK_CONTEXT");
  EXPECT_EQ(to_upper("ǆ"), "Ǆ");
  EXPECT_EQ(to_lower(""), "");
}

TEST(UnicodeDecode, MalformedBytesAreOneReplacementEach) {
  const std::string text = "a\xff\xe2\x82z";  // a, a stray byte, a truncated sequence, z
  std::vector<char32_t> chars;
  // The loop has no step of its own because next_char advances pos. The five bytes give four
  // characters: E2 82 begins a three-byte sequence, and z is not swallowed as its missing third
  // byte.
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(next_char(text, pos));
  EXPECT_THAT(chars, ElementsAre(U'a', U'\uFFFD', U'\uFFFD', U'z'));
}

TEST(UnicodeDecode, CharactersAreCountedAndCutWhole) {
  // Twelve bytes hold six characters: a, FF, E2 82, z, the three-byte dash and the four-byte
  // emoji. Five characters therefore end at byte 8, just before the emoji.
  const std::string text = "a\xff\xe2\x82z\u2014\xf0\x9f\x98\x80";  // a, two faults, z, a dash, an emoji
  EXPECT_EQ(char_count(text), 6u);
  EXPECT_EQ(first_chars(text, 5), "a\xff\xe2\x82z\u2014");
  EXPECT_EQ(first_chars(text, 99), text);
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(char_count(""), 0u);
}

TEST(UnicodeWhiteSpace, TrimAndSplit) {
  EXPECT_EQ(trim_white_space("\u3000 hello world\u00a0\n"), "hello world");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // Three kinds of blank separate the words, and the doubled blanks at both ends add no empty
  // pieces.
  EXPECT_THAT(split_white_space("  How do\u2003I\tuse  "), ElementsAre("How", "do", "I", "use"));
  EXPECT_THAT(split_white_space(""), ElementsAre());
  EXPECT_THAT(split_white_space("one"), ElementsAre("one"));
}

}  // namespace
}  // namespace kestro::text
