#include "extractor_formats/rtf_reader.h"

#include <gtest/gtest.h>

#include "extractor_formats/extract_text.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

TEST(RtfToText, StateMachine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Code pages.
      {R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8})", "\u041F\u0440\u0438"},
      {R"({\rtf1\ansi caf\'e9})", "caf\u00E9"},
      {R"({\rtf1\ansicpg65001 \'e2\'82\'ac})", "\u20AC"},
      {R"({\rtf1\ansicpg932 \'82\'a0})", "\u3042"},
      {R"({\rtf1\ansicpg99999 caf\'e9})", "caf\u00E9"},    // unknown: unchanged
      {R"({\rtf1{\fonttbl\ansicpg1251}\'cf})", "\u041F"},  // not part of the group state
      // Unicode characters and their fallbacks.
      {R"({\rtf1 \u8364?})", "\u20AC"},
      {R"({\rtf1\uc0 \u8364?})", "\u20AC?"},
      {R"({\rtf1\uc2 \u8364\'80\'80x})", "\u20ACx"},
      {R"({\rtf1\uc-5 \u8364?})", "\u20AC?"},
      {R"({\rtf1 \u-24816?})", "\u9F10"},
      {R"({\rtf1 \u-10179?x})", "x"},       // a surrogate: nothing, the fallback still dropped
      {R"({\rtf1 {\u8364}?})", "\u20AC?"},  // a group ends the pending fallback
      // Skipped destinations.
      {R"({\rtf1{\*\generator Foo;}After})", "After"},
      {R"({\rtf1{\fonttbl{\f0\froman Times;}{\f1 Arial;}}Text})", "Text"},
      {R"({\rtf1{\*\unknowndest stuff}{\info{\title T}}Body})", "Body"},
      // Paragraphs and white space.
      {R"({\rtf1 One  \par\par Two})", "One\n\nTwo"},
      {"{\\rtf1 a\r\nb\\\nc}", "ab\nc"},
      {R"({\rtf1 a\tab b\cell c\line d})", "a\tb\tc\nd"},
      {R"({\rtf1 \ldblquote q\rdblquote \lquote s\rquote  \emdash \endash \bullet})",
       "\u201Cq\u201D\u2018s\u2019 \u2014\u2013\u2022"},  // one blank after a word is its own
      {R"({\rtf1 a\~b\_c\\d\{e\}})", "a\u00A0b-c\\d{e}"},
      {R"({\rtf1 \'zzok})", "ok"},
      {R"({\rtf1 end\'4)", "end"},
      // Binary data.
      {R"({\rtf1 A\bin5 }{}{ B})", "AB"},
      {R"({\rtf1 {\*\pict \bin3 }}}C} D})", "D"},
      {R"({\rtf1 x\bin-3 y})", "xy"},
      // Unbalanced braces and stray bytes.
      {R"({\rtf1 Hello}} World})", "Hello World"},
      {R"({\rtf1 {Unclosed)", "Unclosed"},
      {"plain\\", "plain\\"},
      {R"({\rtf1 \b bold\b0  \fs99999999999999999999 big})", "bold big"},
  };
  for (const auto& [rtf, text] : cases) EXPECT_EQ(rtf_to_text(rtf), text) << rtf;
}

TEST(ReadRtf, VerdictAndDispatch) {
  auto empty = read_rtf(R"({\rtf1{\fonttbl{\f0 Arial;}}})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "RTF document contains no extractable text");

  // Content first: an RTF file passed as text is read as RTF.
  const std::string letter = fixture_bytes("rtf/letter.rtf");
  auto read = extract_text("txt", std::string_view(letter), 0);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->text.starts_with("Dear reader,\n\nword0 word1 ")) << read->text;
  EXPECT_TRUE(read->text.ends_with("word39 caf\u00E9 \u20AC \u2014done")) << read->text;
  EXPECT_FALSE(read->truncated);
}

}  // namespace
}  // namespace kestro::extractor
