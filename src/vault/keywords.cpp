/*
 * Reduces a text to a one-word label: extract_keywords walks the UTF-8 bytes one code point at a
 * time, tallies the lower-cased words in a local map, lets text::pick_top_keyword choose among
 * them and hands the winner to capitalise. collect_document_labels repeats this text by text. The
 * counts live inside one call, so texts don't influence each other's labels.
 */
#include "vault/keywords.h"

#include <array>
#include <cstdint>
#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "text/prompt_lists.h"
#include "text/unicode.h"

namespace kestro::vault {
namespace {

constexpr std::size_t kMinKeywordBytes = 4;

// Entries must be lower case, because they are compared with words already lower-cased. The size
// is written out, so adding a word means raising 63.
constexpr std::array<std::string_view, 63> kStopWords = {
    "this",  "that",   "with",  "from",  "have", "will",  "been",  "their",  "they",   "what",  "when",
    "where", "which",  "while", "your",  "also", "more",  "than",  "then",   "them",   "these", "those",
    "such",  "only",   "both",  "very",  "just", "about", "after", "before", "should", "would", "could",
    "must",  "shall",  "used",  "using", "each", "into",  "were",  "there",  "here",   "some",  "other",
    "time",  "like",   "make",  "know",  "take", "come",  "give",  "look",   "work",   "call",  "need",
    "feel",  "become", "keep",  "show",  "hear", "play",  "lead",  "live"};

bool is_stop_word(std::string_view word) {
  for (auto stop : kStopWords) {
    if (word == stop) return true;
  }
  return false;
}

// The first character upper-cased (full mapping, so one character may become
// several), the rest unchanged.
std::string capitalise(const std::string& word) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(word.data());
  std::int32_t end = 0;
  UChar32 c = 0;
  // Moves end past the first code point, 2 bytes for "éclair". The word must not be empty, since
  // U8_NEXT reads a byte before it checks the length.
  U8_NEXT(p, end, static_cast<std::int32_t>(word.size()), c);
  std::string out;
  // The root locale keeps the label independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital.
  icu::UnicodeString(c).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  out.append(word, static_cast<std::size_t>(end));
  return out;
}

}  // namespace

std::optional<std::string> extract_keywords(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  text::CountMap counts;
  std::int32_t i = 0;
  while (i < len) {
    // Skip separators (anything not alphabetic, malformed bytes included).
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    // U8_NEXT has already advanced i, so skipping makes progress even on a malformed byte, for
    // which c is negative.
    if (c < 0 || !u_isUAlphabetic(c)) continue;
    std::int32_t end = i;
    while (end < len) {
      // A trial offset: reading the character that ends the word moves next past it, while end
      // stays behind the last letter. In "abcd1" end stops at 4.
      std::int32_t next = end;
      U8_NEXT(p, next, len, c);
      if (c < 0 || !u_isUAlphabetic(c)) break;
      end = next;
    }
    i = end;
    std::string word =
        text::to_lower(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    // Measured after lower-casing, which can change the number of bytes.
    if (word.size() < kMinKeywordBytes || is_stop_word(word)) continue;
    ++counts[std::move(word)];
  }
  const auto best = text::pick_top_keyword(std::move(counts));
  if (!best) return std::nullopt;
  return capitalise(best->first);
}

std::vector<std::string> collect_document_labels(std::span<const std::string> texts) {
  std::vector<std::string> labels;
  for (const auto& text : texts) {
    // Texts without a label leave no gap, so a label's index need not be its text's index.
    if (auto label = extract_keywords(text)) labels.push_back(std::move(*label));
  }
  return labels;
}

}  // namespace kestro::vault
