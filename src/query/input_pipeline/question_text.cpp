/*
 * Small text steps for questions; the views they return point into the caller's text, which must
 * outlive them.
 */
#include "query/input_pipeline/question_text.h"

#include "text/number_text.h"
#include "text/unicode.h"

namespace kestro::query {

std::string_view trim_text(std::string_view text) { return text::trim_white_space(text); }

// An empty prefix is left alone: every text starts with it, so the loop would never end.
std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view strip_trailing_question_marks(std::string_view text) {
  while (text.ends_with('?')) text.remove_suffix(1);
  return text;
}

// The copy is needed because trim_text returns a view into the temporary lower-cased string.
std::string small_talk_text(std::string_view normalised_question) {
  return std::string(trim_text(text::to_lower(normalised_question)));
}

std::string_view prepared_text(std::string_view small_talk) {
  return trim_text(strip_trailing_question_marks(small_talk));
}

// An empty `from` copies the text unchanged. Inserted text is not searched again: "aaa" with "aa"
// replaced by "b" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = from.empty() ? std::string_view::npos : text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Commas go wherever they stand, so "1,000" reads 1000 and "1,5" reads 15.
std::optional<double> parse_typed_number(std::string_view text) {
  std::string digits;
  for (const char ch : trim_text(text)) {
    if (ch != ',') digits.push_back(ch);
  }
  return text::parse_number(digits);
}

}  // namespace kestro::query
