/*
 * Turns the bytes of a PDF text string into glyphs with text and width, and parses the character
 * maps needed for that. A lexer cuts a map into tokens, a parser fills a CharMap from the blocks
 * it knows, and the CharMap then answers three questions: how long the next code is, which text it
 * has and which CID. Font decoding asks them in that order and falls back on the font's own
 * tables. Glyph names are resolved separately, through a sorted table and the "uni" and "u" forms.
 */
#include "extractor/pdf_fonts.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace kestro::extractor {
namespace {

// A row of the glyph table: a name and up to four characters, with unused places zero.
// component_chars() skips the zeros.
struct GlyphName {
  std::string_view name;
  std::array<char32_t, 4> chars;
};

#include "extractor/pdf_glyph_tables.inc"

// ---------------------------------------------------------------- CMap tokens

enum class TokenKind { kEnd, kNumber, kName, kWord, kHex, kString, kOpen, kClose };

// Owns its text, so a token stays valid after the lexer moves on. An empty Token has kind kEnd.
struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // a name without its slash, a word, or a string's bytes
};

// Cuts the map's source into tokens on demand. The position only moves forward, and the run loop
// and the block readers share one lexer, so what one reads the others never see again.
class CmapLexer {
 public:
  explicit CmapLexer(std::string_view data) : data_(data) {}

  Result<Token> next() {
    skip_space();
    // The position does not move here, so asking again at the end gives kEnd again.
    if (pos_ >= data_.size()) return Token{};
    const char c = data_[pos_];
    // Tested before the single "<"; otherwise hex() would take the second "<" for a bad digit.
    if (c == '<' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '<') {
      pos_ += 2;
      return Token{TokenKind::kOpen, "<<"};
    }
    if (c == '>' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '>') {
      pos_ += 2;
      return Token{TokenKind::kClose, ">>"};
    }
    if (c == '[' || c == '{') {
      ++pos_;
      return Token{TokenKind::kOpen, std::string(1, c)};
    }
    if (c == ']' || c == '}') {
      ++pos_;
      return Token{TokenKind::kClose, std::string(1, c)};
    }
    if (c == '<') return hex();
    if (c == '(') return literal();
    if (c == '/') {
      ++pos_;
      return Token{TokenKind::kName, regular()};
    }
    // Refused here because regular() stops at a delimiter without moving, and the caller would get
    // empty words forever.
    if (c == '>' || c == ')') return fail(fmt::format("unexpected '{}' in the character map", c));
    std::string word = regular();
    // A test of characters, not of form: "-1" and "0.5" are numbers, and so is a lone "-".
    const bool number = !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
      return ascii::is_digit(ch) || ch == '.' || ch == '-' || ch == '+';
    });
    return Token{number ? TokenKind::kNumber : TokenKind::kWord, std::move(word)};
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
  static bool is_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
  }

  void skip_space() {
    while (pos_ < data_.size()) {
      if (is_space(data_[pos_])) {
        ++pos_;
      } else if (data_[pos_] == '%') {
        while (pos_ < data_.size() && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  // The run of bytes up to white space or a delimiter. It may be empty, as for a "/" followed by a
  // blank.
  std::string regular() {
    const std::size_t start = pos_;
    while (pos_ < data_.size() && !is_space(data_[pos_]) && !is_delimiter(data_[pos_])) ++pos_;
    return std::string(data_.substr(start, pos_ - start));
  }

  // Reads two digits to a byte and ignores white space between them. An odd last digit counts as
  // the high half, so <ABC> gives the bytes AB C0.
  Result<Token> hex() {
    ++pos_;
    std::string bytes;
    // The high digit waiting for its partner, or -1 when a new byte begins.
    int pending = -1;
    while (pos_ < data_.size() && data_[pos_] != '>') {
      const char c = data_[pos_++];
      if (is_space(c)) continue;
      const int v = hex_digit(c);
      if (v < 0) return fail("a bad digit in a hexadecimal string of the character map");
      if (pending < 0) {
        pending = v;
      } else {
        bytes.push_back(static_cast<char>(pending * 16 + v));
        pending = -1;
      }
    }
    if (pos_ >= data_.size()) return fail("an unterminated hexadecimal string in the character map");
    ++pos_;
    if (pending >= 0) bytes.push_back(static_cast<char>(pending * 16));
    return Token{TokenKind::kHex, std::move(bytes)};
  }

  // Parentheses nest: "(a(b)c)" gives the bytes a(b)c, and only the one that brings the depth to
  // zero ends the string.
  Result<Token> literal() {
    ++pos_;
    std::string bytes;
    int depth = 1;
    while (pos_ < data_.size()) {
      const char c = data_[pos_++];
      // The byte after a backslash is taken as it is, so an escaped parenthesis does not change
      // the depth.
      if (c == '\\' && pos_ < data_.size()) {
        bytes.push_back(data_[pos_++]);
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return Token{TokenKind::kString, std::move(bytes)};
      bytes.push_back(c);
    }
    return fail("an unterminated string in the character map");
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// The words of a CMap file that are operators of its PostScript glue.
bool is_known_operator(std::string_view word) {
  // Words that the parser may meet without a definition. Built once, and the views point at
  // literals, which live as long as the program.
  static const std::set<std::string_view> kOperators = {"begin",
                                                        "end",
                                                        "def",
                                                        "dict",
                                                        "findresource",
                                                        "defineresource",
                                                        "pop",
                                                        "currentdict",
                                                        "begincmap",
                                                        "endcmap",
                                                        "usecmap",
                                                        "usefont",
                                                        "dup",
                                                        "exch",
                                                        "known",
                                                        "not",
                                                        "if",
                                                        "ifelse",
                                                        "true",
                                                        "false",
                                                        "null",
                                                        "load",
                                                        "get",
                                                        "put",
                                                        "index",
                                                        "where",
                                                        "systemdict",
                                                        "userdict",
                                                        "globaldict",
                                                        "CMapType",
                                                        "CMapName",
                                                        "CIDSystemInfo",
                                                        "WMode",
                                                        "UIDOffset",
                                                        "XUID",
                                                        "begincodespacerange",
                                                        "endcodespacerange",
                                                        "beginbfchar",
                                                        "endbfchar",
                                                        "beginbfrange",
                                                        "endbfrange",
                                                        "begincidchar",
                                                        "endcidchar",
                                                        "begincidrange",
                                                        "endcidrange",
                                                        "beginnotdefchar",
                                                        "endnotdefchar",
                                                        "beginnotdefrange",
                                                        "endnotdefrange"};
  return kOperators.count(word) != 0;
}

// Big-endian: the bytes 81 40 give 0x8140. Callers pass at most four bytes; with more, the first
// ones would be shifted out.
std::uint32_t code_value(std::string_view bytes) {
  std::uint32_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The length is kept beside the value because <41> and <0041> are both 65 but are different codes.
Result<CharCode> code_of(const Token& token) {
  if (token.kind != TokenKind::kHex || token.text.empty() || token.text.size() > 4) {
    return fail("a code of the character map is not a hexadecimal string of one to four bytes");
  }
  return CharCode{code_value(token.text), static_cast<std::uint8_t>(token.text.size())};
}

// UTF-16BE bytes as characters; unpaired surrogates become U+FFFD; a single
// byte is a character of its own.
std::u32string utf16_chars(std::string_view bytes) {
  std::u32string out;
  if (bytes.size() == 1) {
    out.push_back(static_cast<unsigned char>(bytes[0]));
    return out;
  }
  // From two bytes on, the text is read in pairs, and an odd byte at the end is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    // A high surrogate needs two more bytes for its partner. D840 DC00 gives 0x10000 + (0x40 <<
    // 10) + 0 = U+20000.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half; the loop's own step skips the high one.
        i += 2;
        continue;
      }
    }
    out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  return out;
}

std::string utf8_of(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) {
    // Zero stands for no character and leaves no byte in the text.
    if (c == 0) continue;
    // A value above U+10FFFF can arise in text_of(), which adds an offset to a character without
    // checking the sum.
    utf8::append(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? U'\uFFFD' : c);
  }
  return out;
}

// A destination of bfchar or bfrange: UTF-16 bytes or a glyph name.
std::string destination_text(const Token& token) {
  if (token.kind == TokenKind::kName) return glyph_name_text(token.text);
  return utf8_of(utf16_chars(token.text));
}

// Hexadecimal digits of a glyph name's "uni"/"u" forms.
std::optional<std::u32string> hex_chars(std::string_view digits, std::size_t group) {
  // The digits must fill whole groups, and one bad group rejects the whole name. Groups hold at
  // most six digits here, so a value fits 32 bits.
  if (digits.empty() || digits.size() % group != 0) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 0; i < digits.size(); i += group) {
    std::uint32_t v = 0;
    for (char c : digits.substr(i, group)) {
      if (c >= '0' && c <= '9')
        v = v * 16 + static_cast<std::uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F')
        v = v * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;  // the forms use upper-case digits only
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

std::u32string component_chars(std::string_view name) {
  // A binary search, so the table must stay sorted by name in byte order.
  const auto* found = std::lower_bound(std::begin(kGlyphNames), std::end(kGlyphNames), name,
                                       [](const GlyphName& g, std::string_view n) { return g.name < n; });
  if (found != std::end(kGlyphNames) && found->name == name) {
    std::u32string out;
    for (char32_t c : found->chars) {
      if (c != 0) out.push_back(c);
    }
    return out;
  }
  // One character for each four digits: "uni00410042" gives "AB".
  if (name.size() >= 7 && name.substr(0, 3) == "uni") {
    if (auto chars = hex_chars(name.substr(3), 4)) return *chars;
  }
  // A single character of four to six digits, such as "u1F600"; the group is as long as the
  // digits.
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    if (auto chars = hex_chars(name.substr(1), name.size() - 1)) return *chars;
  }
  // An unknown name adds nothing to the text rather than a replacement character.
  return {};
}

// Reads the entries between a begin... operator and its end.
class CmapParser {
 public:
  explicit CmapParser(std::string_view data) : lexer_(data) {}

  // Collects operands until a word arrives. A begin word hands the lexer to its block reader,
  // which reads through the matching end word, so this loop goes on behind the block.
  Result<CharMap> run() {
    // Operands of the coming operator. Once 64 are held, further ones are dropped, which bounds
    // memory on a long run without operators.
    std::vector<Token> operands;
    while (true) {
      KESTRO_TRY(Token token, lexer_.next());
      if (token.kind == TokenKind::kEnd) break;
      if (token.kind != TokenKind::kWord) {
        if (token.kind == TokenKind::kName && operands.size() < 64)
          operands.push_back(std::move(token));
        else if (operands.size() < 64)
          operands.push_back(std::move(token));
        continue;
      }
      const std::string& word = token.text;
      if (word == "begincodespacerange") {
        KESTRO_TRY_STATUS(codespace());
      } else if (word == "beginbfchar") {
        KESTRO_TRY_STATUS(bfchar());
      } else if (word == "beginbfrange") {
        KESTRO_TRY_STATUS(bfrange());
      } else if (word == "begincidchar") {
        KESTRO_TRY_STATUS(cidchar());
      } else if (word == "begincidrange") {
        KESTRO_TRY_STATUS(cidrange());
      } else if (word == "beginnotdefchar" || word == "beginnotdefrange") {
        // These entries are read and thrown away, so they leave no trace in the map.
        KESTRO_TRY_STATUS(skip_to(word == "beginnotdefchar" ? "endnotdefchar" : "endnotdefrange"));
      } else if (word == "def") {
        // Only the key matters: later uses of the name are defined.
        if (operands.size() >= 2 && operands[operands.size() - 2].kind == TokenKind::kName) {
          // In "/Name 0 def" the key lies just before the last operand.
          defined_.insert(operands[operands.size() - 2].text);
        }
        operands.clear();
      } else if (!is_known_operator(word) && defined_.count(word) == 0) {
        // A word that is neither a known operator nor defined earlier in the map fails the whole
        // parse.
        return fail(fmt::format("the character map uses the undefined name {}", word));
      } else {
        operands.clear();
      }
    }
    // The map is moved out, so a parser is good for a single run.
    return std::move(map_);
  }

 private:
  // The next token; the block's end word gives nothing.
  Result<std::optional<Token>> entry(std::string_view end_word) {
    KESTRO_TRY(Token token, lexer_.next());
    // Without this check a block that lacks its end word would go on asking for tokens forever.
    if (token.kind == TokenKind::kEnd) return fail(fmt::format("the character map ends before {}", end_word));
    if (token.kind == TokenKind::kWord && token.text == end_word) return std::optional<Token>();
    return std::optional<Token>(std::move(token));
  }

  // Reads pairs of codes. The end word is accepted only in place of a low code; between low and
  // high it is an error.
  Status codespace() {
    while (true) {
      KESTRO_TRY(auto low, entry("endcodespacerange"));
      if (!low) return ok();
      KESTRO_TRY(auto high, entry("endcodespacerange"));
      if (!high) return fail("a codespace range lacks its end");
      KESTRO_TRY(CharCode lo, code_of(*low));
      KESTRO_TRY(CharCode hi, code_of(*high));
      // The range takes its length from the low code; next_code() compares it with the number of
      // bytes tried.
      map_.codespace.push_back({lo.value, hi.value, lo.length});
    }
  }

  Status bfchar() {
    while (true) {
      KESTRO_TRY(auto src, entry("endbfchar"));
      if (!src) return ok();
      KESTRO_TRY(auto dst, entry("endbfchar"));
      if (!dst) return fail("a character mapping lacks its text");
      KESTRO_TRY(CharCode code, code_of(*src));
      // A code mapped twice keeps its last text.
      map_.texts[code] = destination_text(*dst);
    }
  }

  // Each entry is a low code, a high code and a destination: either one string, counted upwards
  // from the low code, or an array with a text for each code.
  Status bfrange() {
    while (true) {
      KESTRO_TRY(auto low, entry("endbfrange"));
      if (!low) return ok();
      KESTRO_TRY(auto high, entry("endbfrange"));
      KESTRO_TRY(auto dst, entry("endbfrange"));
      if (!high || !dst) return fail("a character range is incomplete");
      KESTRO_TRY(CharCode lo, code_of(*low));
      KESTRO_TRY(CharCode hi, code_of(*high));
      // A range that runs backwards is skipped without an error.
      if (hi.value < lo.value) continue;
      CharMap::TextRange range;
      range.high = hi.value;
      if (dst->kind == TokenKind::kOpen && dst->text == "[") {
        while (true) {
          KESTRO_TRY(Token item, lexer_.next());
          if (item.kind == TokenKind::kEnd) return fail("an unterminated array in the character map");
          if (item.kind == TokenKind::kClose) break;
          // Stores at most one text for each code of the range and reads the rest past. For <10>
          // to <12>, the difference is 2, so three texts are kept.
          if (range.texts.size() <= hi.value - lo.value) range.texts.push_back(destination_text(item));
        }
      } else if (dst->kind == TokenKind::kHex) {
        range.first = utf16_chars(dst->text);
        // text_of() raises the last character of this string, so a string that gives none is not
        // stored.
        if (range.first.empty()) continue;
      } else {
        return fail("a character range maps to neither a string nor an array");
      }
      map_.text_ranges[lo] = std::move(range);
    }
  }

  Status cidchar() {
    while (true) {
      KESTRO_TRY(auto src, entry("endcidchar"));
      if (!src) return ok();
      KESTRO_TRY(auto cid, entry("endcidchar"));
      if (!cid || cid->kind != TokenKind::kNumber) return fail("a CID mapping lacks its number");
      KESTRO_TRY(CharCode code, code_of(*src));
      // Stored as a range of one code, with the code as its own upper end, so cid_of() needs no
      // second lookup.
      map_.cid_ranges[code] = {code.value, static_cast<std::uint32_t>(std::strtoul(cid->text.c_str(), nullptr, 10))};
    }
  }

  Status cidrange() {
    while (true) {
      KESTRO_TRY(auto low, entry("endcidrange"));
      if (!low) return ok();
      KESTRO_TRY(auto high, entry("endcidrange"));
      KESTRO_TRY(auto cid, entry("endcidrange"));
      if (!high || !cid || cid->kind != TokenKind::kNumber) return fail("a CID range is incomplete");
      KESTRO_TRY(CharCode lo, code_of(*low));
      KESTRO_TRY(CharCode hi, code_of(*high));
      if (hi.value < lo.value) continue;
      // The pair holds the highest code and the CID of the lowest one; the codes between follow by
      // counting.
      map_.cid_ranges[lo] = {hi.value, static_cast<std::uint32_t>(std::strtoul(cid->text.c_str(), nullptr, 10))};
    }
  }

  Status skip_to(std::string_view end_word) {
    while (true) {
      KESTRO_TRY(auto token, entry(end_word));
      if (!token) return ok();
    }
  }

  CmapLexer lexer_;
  CharMap map_;
  // Names the map has defined with "def"; run() accepts them as words afterwards.
  std::set<std::string> defined_;
};

// The entry of a map keyed by range starts that may hold `code`.
template <class Map>
auto range_at(const Map& ranges, CharCode code) {
  // Finds the first start beyond the code, then steps back to the nearest start at or before it.
  // With nothing before it, no range can hold the code.
  auto it = ranges.upper_bound(code);
  if (it == ranges.begin()) return ranges.end();
  --it;
  // A start of another length belongs to other codes even if the values fit. The upper end is left
  // for the caller to check.
  if (it->first.length != code.length) return ranges.end();
  return it;
}

}  // namespace

// The data is borrowed for the call only: tokens copy their bytes, so the finished map does not
// depend on it.
Result<CharMap> CharMap::parse(std::string_view data) { return CmapParser(data).run(); }

// Single mappings win over ranges. An empty string is still an answer, different from nothing, and
// keeps decode() from trying its fallbacks.
std::optional<std::string> CharMap::text_of(CharCode code) const {
  if (auto it = texts.find(code); it != texts.end()) return it->second;
  auto range = range_at(text_ranges, code);
  if (range == text_ranges.end() || code.value > range->second.high) return std::nullopt;
  const std::uint32_t offset = code.value - range->first.value;
  const TextRange& r = range->second;
  if (!r.texts.empty()) {
    // The array may be shorter than the range; codes past its last text have none.
    if (offset >= r.texts.size()) return std::nullopt;
    return r.texts[offset];
  }
  std::u32string chars = r.first;
  // Only the last character counts up. With a range from 0x20 mapped to "A", the code 0x25 has
  // offset 5 and gives "F".
  chars.back() += offset;
  return utf8_of(chars);
}

std::optional<std::uint32_t> CharMap::cid_of(CharCode code) const {
  auto range = range_at(cid_ranges, code);
  if (range == cid_ranges.end() || code.value > range->second.first) return std::nullopt;
  // A range from 0x0100 with first CID 500 gives 505 for the code 0x0105.
  return range->second.second + (code.value - range->first.value);
}

// Tries one byte, then two, up to four, and takes the first length at which a range of that length
// holds the value. Nothing comes back only for an empty codespace or empty input.
std::optional<CharCode> CharMap::next_code(std::string_view bytes) const {
  if (codespace.empty() || bytes.empty()) return std::nullopt;
  std::uint8_t shortest = 4;
  for (std::uint8_t n = 1; n <= 4 && n <= bytes.size(); ++n) {
    const std::uint32_t value = code_value(bytes.substr(0, n));
    for (const Range& r : codespace) {
      shortest = std::min(shortest, r.length);
      if (r.length == n && value >= r.low && value <= r.high) return CharCode{value, n};
    }
  }
  // A code outside every range takes the shortest range's length.
  const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(shortest, bytes.size()));
  // Never longer than what is left: with two-byte ranges only, a single last byte still becomes a
  // one-byte code.
  return CharCode{code_value(bytes.substr(0, n)), n};
}

std::string glyph_name_text(std::string_view name) {
  // Drops a suffix such as ".alt". A name that begins with a dot, such as ".notdef", becomes empty
  // and gives no text.
  name = name.substr(0, name.find('.'));
  std::u32string chars;
  std::size_t start = 0;
  // Joins the texts of the parts between underscores: "uni0041_uni0042" gives "AB". Empty parts
  // are passed over, and the last part moves start beyond the size, which ends the loop.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('_', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty()) chars += component_chars(part);
    start = end + 1;
  }
  return utf8_of(chars);
}

// Takes one code per pass, finds its text and its width independently, and emits a glyph even when
// no text is known, so that its width is not lost.
std::vector<ShownGlyph> PdfFontInfo::decode(std::string_view bytes) const {
  std::vector<ShownGlyph> glyphs;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    ShownGlyph glyph;
    CharCode code;
    if (codes == Codes::kOneByte) {
      code = CharCode{static_cast<unsigned char>(bytes[pos]), 1};
    } else if (codes == Codes::kTwoByte || !encoding) {
      if (pos + 1 >= bytes.size()) break;  // half a code at the end is dropped
      code = CharCode{code_value(bytes.substr(pos, 2)), 2};
    } else {
      code = *encoding->next_code(bytes.substr(pos));
    }
    // Advanced before the lookups, which is why the code's own bytes are found behind pos below.
    pos += code.length;
    std::optional<std::string> text;
    // The font's Unicode map is asked first, whatever the kind of codes; the other sources only
    // fill its gaps.
    if (to_unicode) text = to_unicode->text_of(code);
    if (codes == Codes::kOneByte) {
      if (!text) text = simple_texts[code.value];
      glyph.width = simple_widths[code.value];
      // Set only for one-byte codes; the value 32 in a two-byte code does not count.
      glyph.word_space = code.value == 32;
    } else {
      // The code itself is read as UTF-16, so the bytes 00 41 give "A".
      if (!text && ucs2) text = utf8_of(utf16_chars(bytes.substr(pos - code.length, code.length)));
      // Without a character map the code is the CID itself.
      std::uint32_t cid = code.value;
      // A code the map gives no CID falls to CID 0 and takes that one's width.
      if (codes == Codes::kCharMap && encoding) cid = encoding->cid_of(code).value_or(0);
      auto width = cid_widths.find(cid);
      glyph.width = width != cid_widths.end() ? width->second : default_width;
    }
    if (text) glyph.text = std::move(*text);
    glyphs.push_back(std::move(glyph));
  }
  return glyphs;
}

// The code indexes a table directly, so each table needs an entry for all 256 byte values. The
// kind without a table gives 0.
char32_t base_encoding_char(BaseEncoding encoding, std::uint8_t code) {
  switch (encoding) {
    case BaseEncoding::kStandard:
      return kStandardEncoding[code];
    case BaseEncoding::kWinAnsi:
      return kWinAnsiEncoding[code];
    case BaseEncoding::kMacRoman:
      return kMacRomanEncoding[code];
    case BaseEncoding::kNone:
      return 0;
  }
  return 0;
}

double standard_font_width(std::string_view base_font, std::uint8_t, char32_t ch) {
  // Helvetica's widths of the printable ASCII characters, from its metrics.
  static constexpr std::uint16_t kHelvetica[95] = {
      278,  278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  // space to /
      556,  556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  // 0 to ?
      1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @ to O
      667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // P to _
      333,  556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // ` to o
      556,  556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};      // p to ~
  // Matched anywhere in the name, so "Courier-Bold" has the fixed width too.
  if (base_font.find("Courier") != std::string_view::npos) return 600.0;
  // The table begins at the space: "A" is 0x41 - 0x20 = 33, which holds 667.
  if (ch >= 0x20 && ch <= 0x7E) return kHelvetica[ch - 0x20];
  // Characters outside printable ASCII take the width of a Helvetica digit.
  return 556.0;
}

}  // namespace kestro::extractor
