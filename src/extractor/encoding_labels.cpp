/*
 * Turns a charset label into an encoding and turns bytes of that encoding into UTF-8.
 * encoding_for_label finds the label in kEncodings and hands out the entry's name;
 * decode_without_bom looks that name up again and passes the bytes to an ICU converter, to iconv
 * or to one of the small decoders here. Bytes that cannot be decoded become U+FFFD instead of an
 * error, so a caller gets text in every case. The only state kept between calls is a set of ICU
 * converters for each thread.
 */
#include "extractor/encoding_labels.h"

#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kestro::extractor {
namespace {

// The name is the key that links the two public functions, so it must be unique in the table and
// match the names compared in decode_without_bom. Labels must be lower case, because the lookup
// lowers its input and then compares exactly.
struct EncodingEntry {
  std::string_view name;
  // The ICU converter that decodes it; empty where the decoder is our own.
  std::string_view converter;
  // The list does not own its strings. Its array lives as long as the table because the entries
  // are brace-initialised in place; an entry assembled some other way could be left with a
  // dangling list.
  std::initializer_list<std::string_view> labels;
};

// The Encoding Standard's table of encodings and their labels.
const EncodingEntry kEncodings[] = {
    {"UTF-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     "ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3",
     "ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4",
     "ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5",
     "ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6",
     "ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e",
      "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7",
     "ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597",
      "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     "ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598",
      "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10",
     "ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", "", {"iso-8859-16"}},
    {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", "windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     "",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     "windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
      "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     "GB18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", "GB18030", {"gb18030"}},
    {"Big5", "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS",
     "windows-31j",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR",
     "windows-949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"replacement", "", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", "", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", "", {"x-user-defined"}},
};

// U+FFFD already encoded as UTF-8 (three bytes), ready to be appended as it is.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// windows-1252's bytes 0x80 to 0x9F; the rest of its bytes are their own
// code points.
constexpr std::array<char16_t, 32> kWindows1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Cannot fail: each of the 256 byte values has a code point.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  // Bytes from 0x80 up need two or three bytes in UTF-8; the extra quarter is only an estimate,
  // and the string grows when it is not enough.
  out.reserve(bytes.size() + bytes.size() / 4);
  // The unsigned type matters: as a signed char, 0xE9 would be negative and pass the test for
  // ASCII.
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b < 0xA0) {
      // Byte 0x80 reads entry 0 (U+20AC) and 0x9F reads entry 31 (U+0178), so the index stays
      // inside the 32 entries.
      utf8::append(out, kWindows1252High[b - 0x80]);
    } else {
      utf8::append(out, b);
    }
  }
  return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // 0x80 becomes U+F780 and 0xFF becomes U+F7FF. The low eight bits of the code point are
      // still the original byte, so the bytes can be recovered from the text.
      utf8::append(out, 0xF780 + b - 0x80);
    }
  }
  return out;
}

// Reads two bytes at a time and joins surrogate pairs. A byte order mark gets no special
// treatment: it would come out as U+FEFF, so the caller has to remove it first.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Needs i + 1 to be a valid index; both callers check that first. The bytes 41 00 give 0x0041 in
  // little-endian order and 0x4100 in big-endian order.
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around on empty input.
  while (i + 1 < bytes.size()) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      // Only the high surrogate is used up. The unit after it is read again on the next pass, so
      // D800 0041 gives U+FFFD and then "A".
      out += kReplacementChar;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacementChar;
    } else {
      utf8::append(out, u);
    }
  }
  if (i < bytes.size()) out += kReplacementChar;  // an odd byte at the end
  return out;
}

// Each illegal or unmappable sequence becomes one U+FFFD.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  // The reasons beyond UCNV_IRREGULAR are notices that the converter is reset, closed or cloned.
  // No input is at fault then, so nothing may be written.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kFffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The error had to be cleared first, since ICU functions do nothing when they are handed a
  // failure code; clearing it also tells the converter to carry on after the bad bytes.
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

// A high surrogate in the last place counts as unpaired and becomes U+FFFD, so a caller that
// converts text in pieces must hold such a unit back.
std::string utf16_units_to_utf8(const UChar* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = units[i];
    // The check of i + 1 against count comes before units[i + 1] is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacementChar;
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

// One converter per ICU name and thread, kept: readers decode many short
// runs (an RTF file switches between text and control words constantly).
UConverter* cached_converter(std::string_view converter_name) {
  // Closes the converter when its thread ends, and also on the early return below when the
  // callback cannot be set.
  struct Close {
    void operator()(UConverter* c) const { ucnv_close(c); }
  };
  // A converter carries decoding state and must not serve two threads at once; one cache per
  // thread avoids a lock. The cache owns the converters, and the returned pointers stay valid when
  // the vector grows, because only the owning pointers move. A linear search is enough for the few
  // names in the table.
  thread_local std::vector<std::pair<std::string, std::unique_ptr<UConverter, Close>>> cache;
  for (auto& [name, conv] : cache) {
    if (name == converter_name) {
      // Drops what the previous run left behind, such as the shift state of ISO-2022-JP, so each
      // run starts from the initial state.
      ucnv_reset(conv.get());
      return conv.get();
    }
  }
  UErrorCode err = U_ZERO_ERROR;
  // ucnv_open needs a terminated string, which a string_view does not promise.
  const std::string name(converter_name);
  std::unique_ptr<UConverter, Close> conv(ucnv_open(name.c_str(), &err));
  // A failed name is not stored, so the next call tries to open it again.
  if (!conv || U_FAILURE(err)) return nullptr;
  err = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return nullptr;
  cache.emplace_back(name, std::move(conv));
  return cache.back().second.get();
}

// Decodes through a fixed buffer of UTF-16 units, piece by piece, and converts each piece to
// UTF-8. If the converter cannot be opened, the bytes are treated as UTF-8.
std::string decode_with_icu(std::string_view converter_name, std::string_view bytes) {
  UConverter* conv = cached_converter(converter_name);
  if (!conv) return utf8::to_valid(bytes);
  std::string out;
  UChar buffer[4096];
  const char* source = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  std::size_t carried = 0;  // a high surrogate whose partner is in the next piece
  for (;;) {
    UChar* target = buffer + carried;
    UErrorCode err = U_ZERO_ERROR;
    // All the input is present from the start, hence flush: a sequence cut off at the end is
    // reported to the callback and becomes U+FFFD instead of waiting for more bytes. The call
    // moves source forward, so the next pass goes on where this one stopped.
    ucnv_toUnicode(conv, &target, buffer + std::size(buffer), &source, end, nullptr, /*flush=*/true, &err);
    const auto count = static_cast<std::size_t>(target - buffer);
    // A full buffer is the only reason for another pass; any other outcome ends the loop with the
    // text decoded so far.
    const bool more = err == U_BUFFER_OVERFLOW_ERROR;
    // The count includes a unit carried in from the pass before. If all 4096 units are filled and
    // the last is a high surrogate, 4095 are converted now and the last moves to the front, where
    // the next pass writes its partner behind it. On the final pass nothing is held back, so a
    // lone surrogate there becomes U+FFFD.
    carried = more && count > 0 && U16_IS_LEAD(buffer[count - 1]) ? 1 : 0;
    out += utf16_units_to_utf8(buffer, count - carried);
    if (!more) break;
    // Must come after the conversion above, since it overwrites the first unit of the piece.
    if (carried) buffer[0] = buffer[count - 1];
  }
  return out;
}

// ISO-8859-16 is missing from ICU's data; glibc's converter knows it. Every
// byte of it is assigned, so nothing is ever malformed.
std::string decode_iso_8859_16(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-16");
  // iconv_open reports failure as -1, not as a null pointer. The fallback keeps ASCII right, but
  // some higher bytes then give other characters.
  if (cd == reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1))) return decode_windows_1252(bytes);
  std::string out;
  std::array<char, 8192> buffer{};
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Each pass starts with an empty buffer, and iconv moves in and in_left itself. 10,000 ASCII
  // bytes take two passes, of 8192 and 1808 bytes.
  while (in_left > 0) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
    // E2BIG only means that the output buffer is full, and the next pass continues. After any
    // other error one byte is replaced and skipped, without which the loop would never end.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += kReplacementChar;
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

// Compares exactly, including case, because it expects a name taken from the table and not a
// label. The pointer refers to the static table and needs no release.
const EncodingEntry* entry_named(std::string_view name) {
  for (const auto& e : kEncodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Ignores surrounding white space and case: " Latin1 " is looked up as "latin1" and gives
// windows-1252. An unknown label gives nullopt, which leaves the choice of a default to the
// caller.
std::optional<TextEncoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && ascii::is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii::is_space(label.back())) label.remove_suffix(1);
  // Tested after trimming, so padding does not count. The longest label in the table has 19
  // characters, so a longer input is turned away before it is copied and lowered.
  if (label.empty() || label.size() > 32) return std::nullopt;
  const std::string lowered = ascii::to_lower(label);
  for (const auto& e : kEncodings) {
    if (std::find(e.labels.begin(), e.labels.end(), lowered) != e.labels.end()) return TextEncoding{e.name};
  }
  return std::nullopt;
}

// Picks the decoder by the entry's name. A name that is not in the table is treated as UTF-8.
std::string decode_without_bom(TextEncoding encoding, std::string_view bytes) {
  const EncodingEntry* e = entry_named(encoding.name);
  if (!e || e->name == "UTF-8") return utf8::to_valid(bytes);
  // Entries with a converter are finished here; the names tested below all have an empty one. A
  // new entry without a converter needs its own branch, or it would end in the last line and turn
  // its whole text into one U+FFFD.
  if (!e->converter.empty()) return decode_with_icu(e->converter, bytes);
  if (e->name == "windows-1252") return decode_windows_1252(bytes);
  if (e->name == "UTF-16LE") return decode_utf16(bytes, false);
  if (e->name == "UTF-16BE") return decode_utf16(bytes, true);
  if (e->name == "x-user-defined") return decode_x_user_defined(bytes);
  if (e->name == "ISO-8859-16") return decode_iso_8859_16(bytes);
  // replacement: any input at all is one U+FFFD.
  return bytes.empty() ? std::string() : std::string(kReplacementChar);
}

}  // namespace kestro::extractor
