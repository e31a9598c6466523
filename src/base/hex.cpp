/*
 * Converts bytes to and from hexadecimal text and decodes percent escapes, with hex_digit as the
 * shared test and value of a single digit. The two hex readers accept the same input: from_hex
 * just refuses, while decode_hex looks for the first fault so that it can describe it.
 */
#include "base/hex.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestro {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high four bits come first: 0xAF gives 'a', then 'f'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("Odd number of digits");
  for (std::size_t k = 0; k < hex.size(); ++k) {
    if (hex_digit(hex[k]) < 0) {
      // Takes the whole UTF-8 sequence at k, so the message does not cut a character in half; the
      // min keeps a truncated sequence inside the text.
      const auto width = std::min(utf8::maximal_subpart(hex, k), hex.size() - k);
      return fail(fmt::format("Invalid character '{}' at position {}", hex.substr(k, width), k));
    }
  }
  // Both reasons for from_hex to refuse are ruled out above, so the optional holds a value.
  return *from_hex(hex);
}

std::string percent_decode(std::string_view text, PercentDecoded form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow: in "%4" the index 0 + 2 is not below the size 2, so the "%" is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes the whole escape. The decoded byte is not
        // looked at again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return form == PercentDecoded::kValidUtf8 ? utf8::to_valid(out) : out;
}

}  // namespace kestro
