/*
 * Decides whether extracted text is readable enough to keep. The text is split at white space,
 * measured token by token into counts and shares, and judged against fixed limits.
 * assess_text_quality() runs these steps and returns either the text or a failure, with the
 * measurements going to the log.
 */
#include "extractor_formats/text_quality.h"

#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::extractor";
constexpr std::uint64_t kLongToken = 31;
// Below these sizes the shares say too little, so the text is accepted without the tests that
// depend on them.
constexpr std::uint64_t kMinCharsToJudge = 200;
constexpr std::uint64_t kMinWordsToJudge = 50;

bool is_junk(char32_t c) {
  // Control characters, the replacement character and the private use ranges. Tabs and line feeds
  // match too, but splitting at white space removes them before the count.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
}

// Scripts written without spaces between words.
bool is_unspaced_script(char32_t c) {
  // Hangul syllables are left out, as Korean puts spaces between words.
  return (c >= 0x0E00 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) || (c >= 0x2E80 && c <= 0x2FDF) ||
         (c >= 0x3040 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x3FFFF);
}

double share(std::uint64_t part, std::uint64_t whole) {
  // An empty whole gives 0 rather than a division by zero, so text without letters or words passes
  // those limits.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// The token without its leading and trailing characters that are not
// letters or digits.
std::string_view strip_to_alphanumeric(std::string_view token, bool& has_letter) {
  has_letter = false;
  // The token's size serves as the mark for "none found yet".
  std::size_t first = token.size();
  std::size_t last_end = 0;
  std::size_t pos = 0;
  while (pos < token.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(token, pos);
    if (text::is_letter_or_digit(c)) {
      if (first == token.size()) first = start;
      // The position after the character, which may be several bytes long. Marks inside a word
      // stay: "(don't)," gives "don't".
      last_end = pos;
    }
  }
  if (first == token.size()) return {};
  const std::string_view word = token.substr(first, last_end - first);
  pos = 0;
  while (pos < word.size() && !has_letter) has_letter = text::is_letter(text::next_char(word, pos));
  return word;
}

// Shortest decimal that reads back as the same double, always with a
// fraction part ("1.0", "0.05").
std::string shortest_float(double value) {
  // Fixed notation can run to over 300 digits for very large or very small doubles, hence the
  // generous buffer.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, result.ptr);
  if (out.find('.') == std::string::npos && out.find("inf") == std::string::npos &&
      out.find("nan") == std::string::npos) {
    out += ".0";
  }
  return out;
}

}  // namespace

TextQuality measure_text_quality(std::string_view text) {
  std::uint64_t chars = 0, junk = 0, letters = 0, unspaced = 0, long_run = 0, words = 0;
  // The keys are views into `text`, so no word is copied. Case counts: "The" and "the" are two
  // words.
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (std::string_view token : text::split_white_space(text)) {
    std::uint64_t n = 0;
    std::size_t pos = 0;
    while (pos < token.size()) {
      const char32_t c = text::next_char(token, pos);
      ++n;
      if (is_junk(c)) ++junk;
      if (text::is_letter(c)) {
        ++letters;
        if (is_unspaced_script(c)) ++unspaced;
      }
    }
    chars += n;
    // Adds the token's characters, not 1, so the share tells how much of the text sits in long
    // tokens.
    if (n >= kLongToken) long_run += n;
    bool has_letter = false;
    const std::string_view word = strip_to_alphanumeric(token, has_letter);
    // Tokens without a letter are no words, so a column of equal numbers does not look like one
    // repeated word.
    if (!word.empty() && has_letter) {
      ++words;
      ++counts[word];
    }
  }
  std::uint64_t top = 0;
  for (const auto& [word, count] : counts) top = std::max(top, count);
  return TextQuality{chars, share(junk, chars), share(unspaced, letters), share(long_run, chars),
                     words, share(top, words)};
}

std::optional<std::string_view> judge_text_quality(const TextQuality& q) {
  if (q.chars < kMinCharsToJudge) return std::nullopt;
  // Comes before the exemption for unspaced scripts, so junk is refused in any script. With 200
  // characters, 10 junk ones (0.05) pass and 11 fail.
  if (q.junk_share > 0.05) return kJunkCharacters;
  // Such scripts form long tokens by nature, so the word tests below would wrongly refuse them.
  if (q.unspaced_share >= 0.5) return std::nullopt;
  if (q.long_run_share > 0.5) return kNoWordBreaks;
  if (q.words < kMinWordsToJudge) return std::nullopt;
  // With 50 words, one used 15 times (0.3) passes and one used 16 times (0.32) fails.
  if (q.top_word_share > 0.3) return kOneWordRepeated;
  return std::nullopt;
}

std::string format_text_quality(const TextQuality& q) {
  return fmt::format(
      "TextQuality {{ chars: {}, junk_share: {}, unspaced_share: {}, long_run_share: {}, words: {}, "
      "top_word_share: {} }}",
      q.chars, shortest_float(q.junk_share), shortest_float(q.unspaced_share), shortest_float(q.long_run_share),
      q.words, shortest_float(q.top_word_share));
}

Result<ExtractedText> assess_text_quality(std::string text, std::vector<PageStart> page_starts,
                                          std::string_view format_name) {
  // Tested first because empty text has too few characters to be judged and would otherwise be
  // accepted.
  if (text::trim_white_space(text).empty()) {
    return fail(fmt::format("{} contains no extractable text", format_name));
  }
  const TextQuality quality = measure_text_quality(text);
  if (const auto reason = judge_text_quality(quality)) {
    // The log gets the reason and the measurements, not the text; the caller gets one general
    // message for all reasons.
    log::info(kLogTarget, "[extractor] {} text rejected as unreadable ({}): {}", format_name, *reason,
              format_text_quality(quality));
    return fail(std::string(kUnreadableText));
  }
  return ExtractedText{std::move(text), std::move(page_starts), false};
}

}  // namespace kestro::extractor
