// Text steps shared by the direct answers: trimming, prefix stripping,
// replacement and reading a number typed in a question. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::query {

// The text without Unicode white space at either end.
std::string_view trim_text(std::string_view text);

// The text without `prefix` at its start, removed as often as it repeats.
std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix);

// The text with every trailing "?" removed.
std::string_view strip_trailing_question_marks(std::string_view text);

// The small-talk text of a normalised question: fully lower-cased, trimmed.
std::string small_talk_text(std::string_view normalised_question);

// The prepared text: the small-talk text without its trailing "?"
// characters, trimmed again.
std::string_view prepared_text(std::string_view small_talk);

// Every occurrence of `from` replaced by `to`, scanning left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A number as typed in a question: trimmed, every "," removed, then read
// strictly (see parse_number).
std::optional<double> parse_typed_number(std::string_view text);

}  // namespace kestro::query
