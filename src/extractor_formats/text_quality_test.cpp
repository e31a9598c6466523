/*
 * Checks the statistics that separate readable text from garbage, the verdict drawn from them, and
 * the result and log line built on that verdict. Small generators build texts whose counts are
 * known exactly, so each case can sit right at or just past a limit. Verdict cases run measuring
 * and judging together; the other tests look at the raw measurements, the final result with its
 * log record, and the number formatting on its own.
 */
#include "extractor_formats/text_quality.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf8.h"

namespace kestro::extractor {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string chars(char32_t c, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) utf8::append(out, c);
  return out;
}

// `n` distinct words of five letters ("aaaaa", "aaaab", ...), blank-separated.
std::string distinct_words(int n) {
  // The word is `i` written in base 26 with 'a' as zero, last letter first: 27 gives "aaabb".
  // Words stay distinct up to 26^5.
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string word(5, 'a');
    for (int k = 4, v = i; k >= 0; --k, v /= 26) word[k] = static_cast<char>('a' + v % 26);
    out += word + " ";
  }
  return out;
}

// `total` characters: one token of `junk` private-use characters, the rest
// in distinct five-letter words.
std::string text_with_private_use(int total, int junk) {
  // The counts come out exact only when `total - junk` divides by five: 1000 and 60 give 188
  // words, 940 letters, a junk share of 0.06.
  return chars(0xE000, junk) + " " + distinct_words((total - junk) / 5);
}

TEST(TextQuality, Verdicts) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::string_view> reason;
  };
  std::string kana_kanji;
  for (int i = 0; i < 250; ++i) kana_kanji += "\xE3\x81\x82\xE6\xBC\xA2";  // あ漢
  // Cases come in pairs around a limit. 150 junk characters pass although their share is 1.0, so a
  // short text is not judged on junk. Thirty of 40 words alike pass because the words are too few;
  // the 100 digits add characters, not words. "The" and "the" make 15 of 60 each, but folding case
  // would give 30 of 60 and a rejection.
  const Case cases[] = {
      {"60 private-use characters in 1,000", text_with_private_use(1000, 60), kJunkCharacters},
      {"50 private-use characters in 1,000 (exactly 0.05)", text_with_private_use(1000, 50), std::nullopt},
      {"150 junk characters", chars(0xFFFD, 150), std::nullopt},
      {"200 junk characters", chars(0xFFFD, 200), kJunkCharacters},
      {"500 kana and kanji in one token", kana_kanji, std::nullopt},
      {"a 400-letter token", std::string(400, 'a'), kNoWordBreaks},
      {"20 of 60 words alike", repeat("same ", 20) + distinct_words(40), kOneWordRepeated},
      {"30 of 40 words alike", repeat("alike ", 30) + distinct_words(10) + std::string(100, '1'), std::nullopt},
      {"18 of 60 words alike (0.3)", repeat("same ", 18) + distinct_words(42), std::nullopt},
      {"punctuation and digits are no words", repeat("-- 123 (1) ", 40) + repeat("same ", 10), std::nullopt},
      {"The and the differ", repeat("The the ", 15) + distinct_words(30), std::nullopt},
      {"30-character tokens are no run", repeat(std::string(30, 'b') + " ", 10), std::nullopt},
      {"31-character tokens are", repeat(std::string(31, 'b') + " ", 10), kNoWordBreaks},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_text_quality(measure_text_quality(c.text)), c.reason) << c.label;
  }
}

TEST(TextQuality, Measurements) {
  // "(Hello)," is the word Hello; "--" and "123" count as characters only.
  const TextQuality q = measure_text_quality(" (Hello),\t-- 123\n Hello \xE3\x81\x82 ");
  // 8 for "(Hello),", 2 for "--", 3 for "123", 5 for "Hello" and 1 for the kana make 19; the
  // letters alone are 5 + 5 + 1 = 11.
  EXPECT_EQ(q.chars, 19U);
  EXPECT_EQ(q.words, 3U);
  EXPECT_DOUBLE_EQ(q.top_word_share, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(q.unspaced_share, 1.0 / 11.0);
  // The shares must be 0.0 here, since a 0/0 would give NaN, which equals nothing.
  EXPECT_EQ(measure_text_quality(""), TextQuality{});
  // Hangul is written with spaces.
  EXPECT_EQ(measure_text_quality("\xED\x95\x9C").unspaced_share, 0.0);
}

TEST(TextQuality, AssessAcceptsRejectsAndLogs) {
  log::CaptureScope capture(log::Level::kInfo);
  auto accepted = assess_text_quality("  text \n", {{0, 1}}, "Web page");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->text, "  text \n");
  EXPECT_EQ(accepted->page_starts, (std::vector<PageStart>{{0, 1}}));
  EXPECT_FALSE(accepted->truncated);

  auto blank = assess_text_quality(" \n\t\xE2\x80\x83", {}, "Email");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Email contains no extractable text");

  // Neither the accepted nor the blank text may log.
  EXPECT_TRUE(capture.sink().records().empty());
  auto rejected = assess_text_quality(std::string(400, 'a'), {}, "RTF document");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "Text in this file could not be read correctly");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].message,
            "[extractor] RTF document text rejected as unreadable (no word breaks): TextQuality { chars: 400, "
            "junk_share: 0.0, unspaced_share: 0.0, long_run_share: 1.0, words: 1, top_word_share: 1.0 }");
}

TEST(TextQuality, LoggedFloatsAreShortest) {
  TextQuality q;
  q.chars = 1000;
  q.junk_share = 0.06;
  q.unspaced_share = 1.0 / 3.0;
  // Must print in plain decimals, without an exponent.
  q.long_run_share = 0.00001;
  q.words = 7;
  q.top_word_share = 0.5;
  EXPECT_EQ(format_text_quality(q),
            "TextQuality { chars: 1000, junk_share: 0.06, unspaced_share: 0.3333333333333333, "
            "long_run_share: 0.00001, words: 7, top_word_share: 0.5 }");
}

}  // namespace
}  // namespace kestro::extractor
