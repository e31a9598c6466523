// ASCII character classes and letter case, for the formats and protocols
// whose syntax is written in ASCII (JSON, HTML, RTF, URLs, encoding labels,
// command lines). Bytes 0x80 and above belong to no class and keep their
// case, whatever the locale; Unicode classes are text/unicode.h's.
// Pure, header only; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
// The white space of HTML and URLs: space, tab, line feed, form feed and
// carriage return (the C library's isspace also counts vertical tab).
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The text with its ASCII letters in lower case.
inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Whether the two texts are the same but for the case of ASCII letters.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

}  // namespace kestro::ascii
