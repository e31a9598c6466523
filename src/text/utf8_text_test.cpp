/*
 * Checks UTF-8 validation and repair on the same byte strings, then the cutting of codes into
 * groups for display. Both parts care about bytes that do not form text: repair replaces them,
 * while a group that contains them comes back empty.
 */
#include "text/utf8_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/code_groups.h"

namespace kestro::text {
namespace {

TEST(Utf8Text, ValidityAndReplacement) {
  // The number of replacements follows the longest prefix that could still begin a character. E2
  // 82 is such a prefix and gives one U+FFFD, but A0 may not follow ED, so ED A0 80 gives three.
  // Literals are split after \xFF because a following b would be read as another hex digit.
  const struct {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain.ktro", true, "plain.ktro"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},  // a real U+FFFD stays
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                                                  // cut short
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                                              // one subpart, one U+FFFD
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    // PrintToString shows the raw bytes readably in a failure message, even where they are not
    // valid text.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
  }
}

using Groups = std::vector<std::string_view>;

TEST(CodeGroups, CutIntoGroupsOfFour) {
  const std::string recovery = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";  // 32 base32 characters
  EXPECT_EQ(split_code_groups(recovery, 4), (Groups{"ABCD", "EFGH", "IJKL", "MNOP", "QRST", "UVWX", "YZ23", "4567"}));

  const std::string pairing(64, 'f');
  const auto pairing_groups = split_code_groups(pairing, 4);
  // 64 characters in groups of four make 16; the assertion stops the test before the loop if the
  // count is off.
  ASSERT_EQ(pairing_groups.size(), 16u);
  for (auto g : pairing_groups) EXPECT_EQ(g, "ffff");

  // Ten characters do not divide evenly, so the last group is shorter and is not padded.
  EXPECT_EQ(split_code_groups("0123456789", 4), (Groups{"0123", "4567", "89"}));
  EXPECT_TRUE(split_code_groups("", 4).empty());
}

TEST(CodeGroups, GroupThatIsNotUtf8OnItsOwnIsEmpty) {
  // "é" straddles the first cut: neither half reads as text.
  EXPECT_EQ(split_code_groups("abc\xC3\xA9"
                              "fgh",
                              4),
            (Groups{"", ""}));
  // Here the two-byte character ends exactly at the cut, so both groups stay readable.
  EXPECT_EQ(split_code_groups("ab\xC3\xA9"
                              "efgh",
                              4),
            (Groups{"ab\xC3\xA9", "efgh"}));
  EXPECT_EQ(split_code_groups("abcd\xFF", 4), (Groups{"abcd", ""}));
}

}  // namespace
}  // namespace kestro::text
