// Hexadecimal text of byte strings: lower case, two digits per byte, high
// nibble first; read back in either letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro {

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// The value of one hexadecimal digit (either letter case), -1 for any other
// character.
int hex_digit(char c);

// Nothing for an odd length or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);

// from_hex with the reason of a refusal: "Odd number of digits", or
// "Invalid character 'c' at position n" for the first character that is not
// a hex digit (the whole UTF-8 sequence it starts, n counted in bytes from 0).
Result<std::vector<std::uint8_t>> decode_hex(std::string_view hex);

// What percent_decode hands back: the decoded bytes as they are, or those
// bytes read as UTF-8 with each ill-formed sequence replaced by U+FFFD (one
// per maximal subpart, as utf8::to_valid does).
enum class PercentDecoded { kBytes, kValidUtf8 };

// Every "%" followed by two hex digits becomes that byte; any other "%"
// (too few characters after it, or one that is not a hex digit) stays as it
// is, and so does every other character.
std::string percent_decode(std::string_view text, PercentDecoded form = PercentDecoded::kBytes);

}  // namespace kestro
