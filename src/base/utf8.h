// UTF-8 checks shared by every module: one definition of a well-formed
// sequence (no overlong forms, no UTF-16 surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::utf8 {

// Length of the well-formed sequence starting at s[i] (1 to 4), or 0 when
// the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one for each
// maximal subpart (the longest prefix of a sequence that could still have
// become well-formed), as Unicode recommends.
std::string to_valid(std::string_view s);

// Appends the UTF-8 form of a scalar value (callers pass no surrogates).
void append(std::string& out, char32_t cp);

}  // namespace kestro::utf8
