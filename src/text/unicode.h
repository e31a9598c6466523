// Unicode rules shared by the text transforms: character classes, full
// case mappings and white-space splitting over UTF-8 text.
//
// Texts are UTF-8. An ill-formed byte sequence counts as one U+FFFD
// character (one per maximal ill-formed subpart), so malformed input is never
// read past and never stops a transform. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::text {

// The character at `pos`, advancing `pos` past it. `pos` must be below the
// text's size.
char32_t next_char(std::string_view text, std::size_t& pos);

// Letter: an ASCII letter or any character with the Alphabetic property.
bool is_letter(char32_t c);
// Digit: an ASCII digit or any character of a numeric general category
// (Nd, Nl, No), so superscripts and vulgar fractions count.
bool is_digit(char32_t c);
bool is_letter_or_digit(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// Full case mappings of the root locale (one character may become several,
// final sigma is taken into account).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The text in Unicode normalisation form NFKC (compatibility composition:
// the ligature U+FB01 becomes "fi", full-width forms become ASCII).
std::string to_nfkc(std::string_view text);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The number of characters (an ill-formed subpart counts as one).
std::size_t char_count(std::string_view text);

// The text's first `count` characters (all of it when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t count);

// The pieces between runs of white space, in order, none empty.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace kestro::text
