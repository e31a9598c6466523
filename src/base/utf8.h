// UTF-8 checks shared by every module: one definition of a well-formed
// sequence (no overlong forms, no UTF-16 surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::utf8 {

// Length of the well-formed sequence starting at s[i] (1 to 4), or 0 when
// the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

// Length of the maximal subpart starting at s[i]: the longest prefix of a
// sequence there that could still have become well-formed (at least 1).
std::size_t maximal_subpart(std::string_view s, std::size_t i);

// The first ill-formed place in `s`: where it starts, and how many bytes of
// it were read before it failed (0 when the text ends inside a sequence
// that could still have been completed).
struct Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Fault> first_fault(std::string_view s);

// The first fault described for people ("invalid utf-8 sequence of 1 bytes
// from index 3", "incomplete utf-8 byte sequence from index 5"); nothing for
// well-formed text.
std::optional<std::string> fault_description(std::string_view s);

// The scalar values of well-formed text; nothing for ill-formed text.
std::optional<std::u32string> decode(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one for each
// maximal subpart (the longest prefix of a sequence that could still have
// become well-formed), as Unicode recommends.
std::string to_valid(std::string_view s);

// Appends the UTF-8 form of a scalar value (callers pass no surrogates).
void append(std::string& out, char32_t cp);

// `s` between double quotes, with quotes, backslashes and control
// characters escaped (\" \\ \n \r \t \0, the others as \u{1b}): how a
// message quotes a text it received, so its reader sees where it ends.
std::string quoted_for_message(std::string_view s);

}  // namespace kestro::utf8
