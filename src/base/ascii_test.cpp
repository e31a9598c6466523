#include "base/ascii.h"

#include <cctype>
#include <clocale>

#include <gtest/gtest.h>

namespace kestro {
namespace {

// The C library in the "C" locale is the reference for every byte; only
// vertical tab is white space there and not here.
TEST(Ascii, EveryByteIsClassedAndCasedAsTheCLocaleDoes) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const unsigned char u = static_cast<unsigned char>(byte);
    EXPECT_EQ(ascii::is_upper(c), std::isupper(u) != 0) << byte;
    EXPECT_EQ(ascii::is_lower(c), std::islower(u) != 0) << byte;
    EXPECT_EQ(ascii::is_letter(c), std::isalpha(u) != 0) << byte;
    EXPECT_EQ(ascii::is_digit(c), std::isdigit(u) != 0) << byte;
    EXPECT_EQ(ascii::is_alnum(c), std::isalnum(u) != 0) << byte;
    EXPECT_EQ(ascii::is_space(c), std::isspace(u) != 0 && c != '\v') << byte;
    EXPECT_EQ(ascii::to_lower(c), static_cast<char>(std::tolower(u))) << byte;
    EXPECT_EQ(ascii::to_upper(c), static_cast<char>(std::toupper(u))) << byte;
  }
}

TEST(Ascii, CaseIsIgnoredForAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"utf-8", "UTF-8", true},
      {"utf-8", "utf-8 ", false},
      {"a", "b", false},
      {"@[`{", "`{@[", false},          // the neighbours of the letters are no letters
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ascii::to_lower("MiXeD 123 \xC3\x84Z"), "mixed 123 \xC3\x84z");
  static_assert(ascii::equals_ignoring_case("WINDOWS-1252", "windows-1252"));
}

}  // namespace
}  // namespace kestro
