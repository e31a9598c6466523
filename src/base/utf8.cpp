/*
 * Validates, repairs, decodes and encodes UTF-8, and words its faults and quotes for messages.
 * sequence_length decides what is well-formed: the scanning loops step by the length it returns
 * and take 0 as a fault at that index. maximal_subpart then tells how many bytes belong to the
 * fault, which to_valid turns into one replacement and first_fault into a reported length. The
 * functions share no mutable state, and indexes count bytes, not characters.
 */
#include "base/utf8.h"

#include <fmt/format.h>

namespace kestro::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Needs i < s.size(), since the lead byte is read unchecked. The later bytes are read only after
// the test on `left`, so a sequence cut off by the end gives 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // Leads C0 and C1 are left out because they could only spell values below 0x80, which fit in one
  // byte. They fall through to the final 0, as do stray continuation bytes and leads above F4.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    // E0 9F BF would decode to 0x7FF, which fits in two bytes.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    // ED A0 80 would decode to 0xD800, the first surrogate.
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    // F4 90 80 80 would decode to 0x110000, one past the last code point.
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A shortcut for ASCII; sequence_length would return 1 here too.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  // The sequence's length and the range its second byte must fall in, so
  // overlong forms, surrogates and values past U+10FFFF end the subpart.
  std::size_t length = 0;
  // Only the second byte's range is ever narrowed; later bytes may be anything from 80 to BF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  // This byte cannot start a sequence, so it is a fault alone. The result is never 0, which keeps
  // to_valid's loop moving.
  if (length == 0) return 1;
  std::size_t j = i + 1;
  // In E2 82 41 the 82 fits and the 41 does not, giving 2. In ED A0 80 the A0 is above 9F, giving
  // 1, and the two bytes left over then count as one fault each.
  while (j < i + length && j < s.size()) {
    const unsigned char b = byte(j);
    const bool fits = j == i + 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    ++j;
  }
  return j - i;
}

std::optional<Fault> first_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    const std::size_t part = maximal_subpart(s, i);
    // A subpart that runs to the end could still have been completed.
    const bool incomplete =
        i + part == s.size() && static_cast<unsigned char>(s[i]) >= 0xC2 && static_cast<unsigned char>(s[i]) <= 0xF4;
    // E2 82 at the end of the text gives length 0, free to mean "incomplete" because a subpart has
    // at least 1 byte. A lone 80 at the end also reaches the end, but it is no lead byte, so it
    // reports 1.
    return Fault{i, incomplete ? 0 : part};
  }
  return std::nullopt;
}

std::string to_valid(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  // A replacement takes 3 bytes and may stand for a single one, so the output can outgrow the
  // input; the string grows further if 8 spare bytes are too few.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = sequence_length(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += kReplacement;
    i += maximal_subpart(s, i);
  }
  return out;
}

std::optional<std::u32string> decode(std::string_view s) {
  std::u32string out;
  // One unit per byte is the upper bound, reached by pure ASCII.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return std::nullopt;
    // Goes through unsigned char first: where char is signed, a byte such as E2 would otherwise
    // widen to 0xFFFFFFE2 and spoil the value.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t c = 0;
    if (n == 1) c = b(0);
    if (n == 2) c = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    if (n == 3) c = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (n == 4) c = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// The inverse of decode for one value: 0x20AC takes the three-byte branch and gives E2 82 AC. The
// value is not checked, so a surrogate would come out as bytes that is_valid rejects.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string quoted_for_message(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that bytes from 80 up do not compare as negative and pass for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          // Bytes from 80 up are copied as they are, so the result is valid UTF-8 only if the
          // input was.
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::optional<std::string> fault_description(std::string_view s) {
  const std::optional<Fault> fault = first_fault(s);
  if (!fault) return std::nullopt;
  // "ab" followed by E2 82 is incomplete from index 2; "ab" followed by FF is an invalid sequence
  // of 1 bytes from index 2.
  if (fault->length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
}

}  // namespace kestro::utf8
