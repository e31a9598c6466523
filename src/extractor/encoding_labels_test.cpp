/*
 * Checks label lookup and decoding through the public functions, with tables of literal cases. The
 * first test pins which names a label may resolve to and which spellings are refused. The second
 * looks its encodings up by label too, so a broken lookup shows up there as well, then compares
 * decoded bytes with the expected UTF-8 text, for short inputs and for one long one.
 */
#include "extractor/encoding_labels.h"

#include <gtest/gtest.h>

namespace kestro::extractor {
namespace {

// Several labels may share an encoding: "us-ascii" and "iso-8859-1" both give windows-1252. White
// space is dropped at the ends only, so "latin 1" stays unknown.
TEST(EncodingLabels, LabelsMatchAsTheStandardSays) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"utf-8", "UTF-8"},
      {"  UTF8\t", "UTF-8"},
      {"\nLatin1 ", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"ISO_8859-9:1989", "windows-1254"},
      {"koi8-r", "KOI8-R"},
      {"cp1251", "windows-1251"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"gb2312", "GBK"},
      {"x-sjis", "Shift_JIS"},
      {"unicode", "UTF-16LE"},
      {"utf-16", "UTF-16LE"},
      {"unicodeFFFE", "UTF-16BE"},
      {"iso-2022-kr", "replacement"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"tis-620", "windows-874"},
      {"x-user-defined", "x-user-defined"},
      {"", std::nullopt},
      {"utf-7", std::nullopt},
      {"windows-1252x", std::nullopt},
      {"latin 1", std::nullopt},
      {"\xC5\xBF"
       "jis",
       std::nullopt},  // no Unicode case folding: "ſjis" is not "sjis"
  };
  for (const auto& [label, name] : cases) {
    const auto encoding = encoding_for_label(label);
    // The encoding is reduced to its name so that a missing result and a missing expectation
    // compare equal as two empty optionals.
    EXPECT_EQ(encoding ? std::optional(encoding->name) : std::nullopt, name) << label;
  }
}

// A lead byte cut off by the end, as in the Shift_JIS case, gives one U+FFFD. In the UTF-8 case
// the byte after the broken lead is kept as "(".
TEST(EncodingLabels, DecodersReplaceMalformedInput) {
  const struct {
    std::string_view label;
    // An owning string, since the UTF-16 cases hold zero bytes and pass their length explicitly; a
    // plain literal would end at the first zero.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"windows-1252", "\x80\x81\x9F\xE9", "\u20AC\u0081\u0178\u00E9"},
      {"windows-1251", "\xCF\xF0\xE8", "\u041F\u0440\u0438"},
      {"koi8-r", "\xF0\xD2\xC9", "\u041F\u0440\u0438"},
      {"iso-8859-16", "\xA1\xAA", "\u0104\u0218"},
      {"shift_jis", "\x82\xA0\x82", "\u3042\uFFFD"},
      {"gbk", "\xC4\xE3\xBA\xC3", "\u4F60\u597D"},
      {"euc-kr", "\xB0\xA1", "\uAC00"},
      {"big5", "\xA4\x40", "\u4E00"},
      {"utf-8", "a\xC3\x28", "a\uFFFD("},
      {"utf-16le", std::string("A\0\x3D\xD8\x00\xDE\x00\xD8", 8), "A\U0001F600\uFFFD"},
      {"utf-16be", std::string("\0A\0", 3), "A\uFFFD"},
      {"x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
      {"replacement", "anything", "\uFFFD"},
      {"replacement", "", ""},
  };
  for (const auto& c : cases) {
    const auto encoding = encoding_for_label(c.label);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(encoding) << c.label;
    EXPECT_EQ(decode_without_bom(*encoding, c.bytes), c.text) << c.label;
  }
  // Long inputs decode in pieces; a character outside the BMP may straddle two.
  std::string gb = "a";  // puts every pair at an odd offset, so one straddles a piece's end
  std::string expected = "a";
  // 5000 four-byte characters after the single "a" make 20001 bytes.
  for (int i = 0; i < 5000; ++i) {
    gb += "\x95\x32\x82\x36";  // GB18030 for U+20000
    expected += "\U00020000";
  }
  EXPECT_EQ(decode_without_bom(*encoding_for_label("gb18030"), gb), expected);
  // No byte-order-mark handling: a BOM is a character like any other.
  EXPECT_EQ(decode_without_bom(*encoding_for_label("utf-8"), "\xEF\xBB\xBFx"), "\uFEFFx");
}

}  // namespace
}  // namespace kestro::extractor
