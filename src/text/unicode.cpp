/*
 * Decodes UTF-8 one character at a time and builds the character classes, counting, cutting,
 * trimming and splitting on that single decoder. Case mapping and normalisation go through ICU's
 * UTF-16 strings instead, with a shortcut for pure ASCII. The functions that return views point
 * into the caller's text, which must outlive the result. An empty text gives an empty or zero
 * result throughout.
 */
#include "text/unicode.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/ascii.h"

namespace kestro::text {
namespace {

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// The caller supplies the same mapping twice: per character for ASCII, and on a whole ICU string
// for the rest. Ill-formed bytes turn into U+FFFD on the second path, during the conversion to
// UTF-16.
template <class Convert>
std::string map_case(std::string_view text, char (*ascii)(char), Convert convert) {
  std::string out;
  if (is_ascii(text)) {
    // Most stored text is ASCII; its full mapping is the simple one.
    out.reserve(text.size());
    for (char ch : text) out.push_back(ascii(ch));
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  convert(u);
  u.toUTF8String(out);
  return out;
}

}  // namespace

char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU indexes with 32-bit offsets; longer texts are walked in windows.
  const std::size_t window_end = text.size() - pos > 0x7fffffff ? pos + 0x7fffffff : text.size();
  std::int32_t i = 0;
  UChar32 c = 0;
  // Moves i past at least one byte even when the sequence is ill-formed, so loops over a text
  // always end; c is then negative and becomes U+FFFD below.
  U8_NEXT(p + pos, i, static_cast<std::int32_t>(window_end - pos), c);
  pos += static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_letter(char32_t c) {
  // The cast to char is exact only because the value is below 0x80.
  if (c < 0x80) return ascii::is_letter(static_cast<char>(c));
  return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

bool is_digit(char32_t c) {
  if (c < 0x80) return ascii::is_digit(static_cast<char>(c));
  // Not exclusive with letters: the Roman numeral U+2167 is in category Nl and also Alphabetic, so
  // both tests accept it.
  constexpr std::uint32_t kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kNumeric) != 0;
}

bool is_letter_or_digit(char32_t c) { return is_letter(c) || is_digit(c); }

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string to_lower(std::string_view text) {
  return map_case(text, ascii::to_lower, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper(std::string_view text) {
  return map_case(text, ascii::to_upper, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string to_nfkc(std::string_view text) {
  // ASCII is its own NFKC form.
  if (is_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // Without the normaliser the text comes back as it was, so callers get no sign of the failure.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  // ICU counts in 32-bit offsets; normalisation never joins characters across
  // a line feed, so longer texts are normalised a window of lines at a time.
  constexpr std::size_t kWindow = std::size_t{1} << 28;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.size();
    if (end - begin > kWindow) {
      const std::size_t cut = text.rfind('\n', begin + kWindow);
      end = cut != std::string_view::npos && cut > begin ? cut + 1 : begin + kWindow;
      while (end > begin + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    const auto piece =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + begin, static_cast<std::int32_t>(end - begin)));
    // Reset for each window, because ICU calls do nothing when handed a status that already holds
    // a failure.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normal = nfkc->normalize(piece, status);
    if (U_FAILURE(status)) {
      // A window that fails is kept in its unnormalised form, so no text is lost; both branches
      // append to what earlier windows produced.
      piece.toUTF8String(out);
    } else {
      normal.toUTF8String(out);
    }
    begin = end;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // The decoder moves pos, so the loop header counts characters only.
  for (std::size_t pos = 0; pos < text.size(); ++count) next_char(text, pos);
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; pos < text.size() && taken < count; ++taken) next_char(text, pos);
  // The cut falls on a position the decoder stopped at, so a multi-byte character is never split.
  return text.substr(0, pos);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_white_space(next_char(text, pos))) {
      // The first non-blank character fixes the start, and each later one pushes the end past
      // itself. For "  a b " begin is 2 and end is 5, which keeps the inner blank.
      if (!seen) begin = start;
      seen = true;
      end = pos;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  bool in_piece = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const bool blank = is_white_space(next_char(text, pos));
    // A piece closes at the first blank after it; further blanks in the run meet neither branch,
    // so no empty pieces arise.
    if (blank && in_piece) {
      pieces.push_back(text.substr(piece_start, start - piece_start));
      in_piece = false;
    } else if (!blank && !in_piece) {
      piece_start = start;
      in_piece = true;
    }
  }
  // A piece that reaches the end of the text has no blank to close it.
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace kestro::text
