#include "base/hex.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

// A "%" that does not start an escape stays; the two forms differ only in
// what becomes of decoded bytes that are not UTF-8.
TEST(PercentDecode, EscapesBecomeBytesAndTheRestStays) {
  struct Case {
    std::string in;
    std::string bytes;
    std::string valid_utf8;
  };
  const Case cases[] = {
      {"https%3A%2F%2Fa.b%2Fc", "https://a.b/c", "https://a.b/c"},
      {"%c3%a4%C3%A4%e2%82%ac", "ää€", "ää€"},
      {"%", "%", "%"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%zz%4g%g4", "%zz%4g%g4", "%zz%4g%g4"},
      {"%%41", "%A", "%A"},
      {"%2541", "%41", "%41"},  // decoded once only
      {"a+b %20", "a+b  ", "a+b  "},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%FF%41",
       "\xFF"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"%E2%82", "\xE2\x82", "\xEF\xBF\xBD"},  // a truncated sequence is one replacement
      {"%C0%AF\xFF", "\xC0\xAF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.bytes) << c.in;
    EXPECT_EQ(percent_decode(c.in, PercentDecoded::kBytes), c.bytes) << c.in;
    EXPECT_EQ(percent_decode(c.in, PercentDecoded::kValidUtf8), c.valid_utf8) << c.in;
  }
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(DecodeHex, EitherCaseAndTheFirstFaultDescribed) {
  const std::pair<std::string, std::string> cases[] = {
      {"00ffAB", "00ffab"},
      {"", ""},
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"ab\xC3\xA4", "Invalid character '\xC3\xA4' at position 2"},
      {"aa\xE2\x82", "Invalid character '\xE2\x82' at position 2"},
      {" 0", "Invalid character ' ' at position 0"},
  };
  for (const auto& [hex, expected] : cases) {
    auto bytes = decode_hex(hex);
    EXPECT_EQ(bytes ? to_hex(*bytes) : bytes.error().message, expected) << hex;
  }
}

}  // namespace
}  // namespace kestro
