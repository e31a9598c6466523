/*
 * Exercises the font layer with small hand-written inputs: CMap programs, glyph names, shown byte
 * strings and base encoding codes. The CMap tests wrap a mapping body in a complete PostScript
 * frame through cmap(), parse it and query the resulting map. The decoding test fills a
 * PdfFontInfo by hand instead, so it needs neither a CMap nor a PDF document.
 */
#include "extractor/pdf_fonts.h"

#include <gtest/gtest.h>

namespace kestro::extractor {
namespace {

// `name` is pasted in verbatim, slash included, so that a test can also write a CMap name without
// one.
std::string cmap(std::string_view body, std::string_view name = "/Test-UCS") {
  return "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
         "/CMapName " +
         std::string(name) + " def\n/CMapType 2 def\n" + std::string(body) +
         "\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

TEST(PdfCharMap, MapsCodesToText) {
  auto map = CharMap::parse(cmap(R"(1 begincodespacerange <0000> <FFFF> endcodespacerange
4 beginbfchar
<0003> <0020>
<0040> <00540068>
<0041> <D83DDE00>
<0042> /eacute
endbfchar
3 beginbfrange
<0010> <0029> <0061>
<0050> <0052> [<0043> <0044> <00460069>]
<0100> <0102> <D83DDE00>
endbfrange)"));
  // The assertion ends the test here on a failed parse, before the map is dereferenced below.
  ASSERT_TRUE(map.has_value()) << map.error().message;
  struct Case {
    std::uint32_t code;
    std::optional<std::string> text;
  };
  // The first range runs from 0x10 to 0x29 and starts at U+0061. Code 0x29 is 25 steps in, which
  // gives U+007A, "z", and 0x2A is the first code past the end.
  const Case cases[] = {
      {0x03, " "},           {0x40, "Th"},                // several characters for one code
      {0x41, "\U0001F600"},                               // a surrogate pair
      {0x42, "\u00e9"},                                   // a glyph name
      {0x10, "a"},           {0x29, "z"},                 // a range counting up
      {0x2A, std::nullopt},  {0x50, "C"},  {0x52, "Fi"},  // a range with an array
      {0x101, "\U0001F601"},                              // counting up past a surrogate pair
      {0x04, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map->text_of({c.code, 2}), c.text) << std::hex << c.code;
  // A one-byte code is not the two-byte code of the same number.
  EXPECT_EQ(map->text_of({0x03, 1}), std::nullopt);
  // The explicit length is needed because the bytes start with a NUL, at which a plain literal
  // would end.
  EXPECT_EQ(map->next_code(std::string("\x00\x41", 2)), (CharCode{0x41, 2}));
}

TEST(PdfCharMap, CodespacesSplitMixedLengths) {
  auto map = CharMap::parse(cmap(R"(2 begincodespacerange <00> <80> <8140> <FEFE> endcodespacerange
1 begincidrange <8140> <817E> 633 endcidrange)"));
  ASSERT_TRUE(map.has_value()) << map.error().message;
  // 0x41 lies in the one-byte codespace 00 to 80, so the bytes behind it are left alone. In the
  // next check 0x81 lies outside that range and needs its second byte.
  EXPECT_EQ(map->next_code("A\x81\x41"), (CharCode{0x41, 1}));
  EXPECT_EQ(map->next_code("\x81\x41"), (CharCode{0x8141, 2}));
  // One step past the start of the range, so 633 + 1.
  EXPECT_EQ(map->cid_of({0x8141, 2}), 634u);
  EXPECT_EQ(map->cid_of({0x8180, 2}), std::nullopt);
}

TEST(PdfCharMap, RefusesWhatItCannotInterpret) {
  // A CMap name written without its slash is an undefined PostScript name.
  EXPECT_FALSE(CharMap::parse(cmap("", "Adobe-Identity-UCS")).has_value());
  EXPECT_TRUE(CharMap::parse(cmap("", "/Adobe-Identity-UCS")).has_value());
  // In order: a section that is never closed, a code of seven bytes where four are the limit, a
  // string as the target of a range, a digit that is not hexadecimal, and a string that swallows
  // the rest of the program.
  for (std::string_view broken : {"1 beginbfchar <0001> <0041>", "1 beginbfchar <00010203040506> <0041> endbfchar",
                                  "1 beginbfrange <0001> <0005> (text) endbfrange", "<0G> ", "(unterminated"}) {
    EXPECT_FALSE(CharMap::parse(cmap(broken)).has_value()) << broken;
  }
  // A huge range is kept as a range, not spelled out.
  auto wide = CharMap::parse(cmap("1 beginbfrange <00000000> <FFFFFFFF> <0041> endbfrange"));
  ASSERT_TRUE(wide.has_value());
  // Three steps from U+0041. Spelling this range out would take 2^32 entries.
  EXPECT_EQ(wide->text_of({3, 4}), "D");
}

TEST(PdfGlyphNames, ListFormsAndComponents) {
  // "fi" is the single ligature character while "f_i" is two letters. Lower-case hex digits, a
  // lone surrogate and a name with nothing before its dot all give no text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"eacute", "\u00e9"},  {"germandbls", "\u00df"}, {"Euro", "\u20ac"}, {"fi", "\ufb01"}, {"uni00E9", "\u00e9"},
      {"uni00410042", "AB"}, {"u1F600", "\U0001F600"}, {"f_i", "fi"},      {"A.sc", "A"},    {"g123", ""},
      {"uni00e9", ""},       {"uniD800", ""},          {"", ""},           {".notdef", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(glyph_name_text(name), text) << name;
}

TEST(PdfFontInfo, DecodesOneAndTwoByteFonts) {
  PdfFontInfo simple;
  simple.simple_texts['A'] = "A";
  simple.simple_widths['A'] = 667;
  simple.simple_texts[' '] = " ";
  const auto glyphs = simple.decode("A A");
  ASSERT_EQ(glyphs.size(), 3u);
  EXPECT_EQ(glyphs[0].width, 667);
  EXPECT_TRUE(glyphs[1].word_space);

  PdfFontInfo identity;
  identity.codes = PdfFontInfo::Codes::kTwoByte;
  identity.ucs2 = true;
  identity.cid_widths[0x41] = 500;
  // Five bytes make two codes, 0x0041 and 0x00E9, and a leftover.
  const auto wide = identity.decode(std::string("\x00\x41\x00\xE9\x01", 5));
  ASSERT_EQ(wide.size(), 2u);  // the odd byte at the end is dropped
  EXPECT_EQ(wide[0].text, "A");
  EXPECT_EQ(wide[0].width, 500);
  EXPECT_EQ(wide[1].text, "\u00e9");
  // No width was set for 0xE9, so the default of 1000 applies.
  EXPECT_EQ(wide[1].width, 1000);
  EXPECT_FALSE(wide[0].word_space);
}

TEST(PdfBaseEncodings, Tables) {
  EXPECT_EQ(base_encoding_char(BaseEncoding::kWinAnsi, 0x80), U'\u20ac');
  EXPECT_EQ(base_encoding_char(BaseEncoding::kWinAnsi, 0xE9), U'\u00e9');
  EXPECT_EQ(base_encoding_char(BaseEncoding::kMacRoman, 0x8E), U'\u00e9');
  EXPECT_EQ(base_encoding_char(BaseEncoding::kStandard, 0xAE), U'\ufb01');
  // The standard encoding has the curly quote at the code where ASCII has the straight apostrophe.
  EXPECT_EQ(base_encoding_char(BaseEncoding::kStandard, 0x27), U'\u2019');
  EXPECT_EQ(base_encoding_char(BaseEncoding::kNone, 'A'), 0u);
}

}  // namespace
}  // namespace kestro::extractor
