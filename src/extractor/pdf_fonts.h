// Fonts of the built-in PDF reader: how the bytes of a shown string become
// character codes, characters and advance widths. Covers simple fonts with
// the standard, WinAnsi and MacRoman encodings and Differences (glyph names
// through the Adobe Glyph List), Type0 fonts with Identity-H/V, the UCS-2
// CMaps or an embedded CMap, and ToUnicode maps for either.
//
// Pure data and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kestro::extractor {

// A code of one to four bytes, as a number with its byte length.
struct CharCode {
  std::uint32_t value = 0;
  std::uint8_t length = 1;
  friend bool operator==(const CharCode& a, const CharCode& b) { return a.value == b.value && a.length == b.length; }
  friend bool operator<(const CharCode& a, const CharCode& b) {
    return a.length != b.length ? a.length < b.length : a.value < b.value;
  }
};

// A parsed CMap: its codespace ranges, its character mappings (bfchar and
// bfrange: code to UTF-8 text) and its CID mappings (cidchar and cidrange).
class CharMap {
 public:
  // Fails on text the reader cannot interpret: a PostScript name used
  // without being defined is an error, as it would be in a PostScript
  // interpreter.
  static Result<CharMap> parse(std::string_view data);

  // The text of a code, nothing when the map has none.
  std::optional<std::string> text_of(CharCode code) const;
  std::optional<std::uint32_t> cid_of(CharCode code) const;

  // Splits the next code off the front of `bytes` by the codespace ranges;
  // nothing when the map has no codespace.
  std::optional<CharCode> next_code(std::string_view bytes) const;

  struct Range {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint8_t length = 1;
  };
  struct TextRange {
    std::uint32_t high = 0;
    std::u32string first;            // the text of `low`; the last character counts up
    std::vector<std::string> texts;  // or one text per code
  };

  std::vector<Range> codespace;
  std::map<CharCode, std::string> texts;
  std::map<CharCode, TextRange> text_ranges;                               // keyed by the range's low code
  std::map<CharCode, std::pair<std::uint32_t, std::uint32_t>> cid_ranges;  // low -> (high, first cid)
};

// The characters of a glyph name: the Adobe Glyph List, "uniXXXX..." and
// "uXXXX" forms, components joined by "_", any ".suffix" dropped. Empty when
// the name means nothing.
std::string glyph_name_text(std::string_view name);

// One glyph of a shown string.
struct ShownGlyph {
  std::string text;         // UTF-8; empty when the font maps the code to nothing
  double width = 0.0;       // advance in thousandths of the text size
  bool word_space = false;  // a one-byte code 32, which word spacing widens
};

// How a font turns shown bytes into glyphs.
struct PdfFontInfo {
  enum class Codes { kOneByte, kTwoByte, kCharMap };
  Codes codes = Codes::kOneByte;
  bool vertical = false;
  bool ucs2 = false;  // two-byte codes that are UTF-16 themselves

  // One-byte fonts: the base encoding with Differences, and the widths.
  std::vector<std::string> simple_texts = std::vector<std::string>(256);
  std::vector<double> simple_widths = std::vector<double>(256, 500.0);

  // Type0 fonts: the encoding CMap (kCharMap), CID widths and the default.
  std::optional<CharMap> encoding;
  std::map<std::uint32_t, double> cid_widths;
  double default_width = 1000.0;

  std::optional<CharMap> to_unicode;

  // The glyphs of a shown string, in order.
  std::vector<ShownGlyph> decode(std::string_view bytes) const;
};

// The base encodings of simple fonts.
enum class BaseEncoding { kStandard, kWinAnsi, kMacRoman, kNone };

// The character of a code in a base encoding (0: none).
char32_t base_encoding_char(BaseEncoding encoding, std::uint8_t code);

// Estimated advance widths (thousandths of an em) of a standard font shown
// without a Widths array: Courier's fixed width, else Helvetica's.
double standard_font_width(std::string_view base_font, std::uint8_t code, char32_t ch);

}  // namespace kestro::extractor
