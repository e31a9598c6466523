// The strict streaming JSON reader. Positions follow one rule: an error about
// a character still to be read points at that character (its 1-based column);
// an error about what was just read points at the last byte consumed.
#include "base/json/record.h"

#include "base/hex.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kestro::json {
namespace {

// These texts carry no position; error_at adds the line and column when positions are on. The
// value text also serves for a word or a number cut short by the end of the input.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

}  // namespace

// ---------------------------------------------------------------------------
// Texts.

namespace text {
// The helpers in this namespace only build wording. The caller passes the result through
// error_here to get a position.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
// The count picks the noun form: a count of 1 gives "with 1 element", while 0 or 2 gives
// "elements".
std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}
}  // namespace text

namespace {
// Each accessor is dereferenced only under its matching kind. The float case leaves the switch so
// that the last return handles it.
std::string describe_number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::kUnsigned:
      return "integer `" + std::to_string(*n.as_u64()) + "`";
    case Number::Kind::kSigned:
      return "integer `" + std::to_string(*n.as_i64()) + "`";
    case Number::Kind::kFloat:
      break;
  }
  return "floating point `" + format_f64(n.as_f64()) + "`";
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kNumber:
      return describe_number(*v.if_number());
    case Value::Kind::kString:
      return "string " + utf8::quoted_for_message(*v.if_string());
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  // Reached only if the kind matches none of the cases above, each of which returns.
  return "null";
}

// ---------------------------------------------------------------------------
// Reader.

Reader::Reader(std::string_view text) : text_(text) {}

// Peeks at the next significant byte without consuming it. The answer is 0 to 255, or -1 at the
// end of the input.
int Reader::skip_ws() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    // The cast keeps bytes from 0x80 up positive where char is signed; otherwise 0xFF would look
    // like the -1 that means end of input.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

Error Reader::error_at(std::size_t index, std::string_view message) {
  if (!positions_) return Error(std::string(message));
  // A peek error at the end of the input asks for one byte past the text; the clamp puts it on the
  // last byte instead.
  if (index > text_.size()) index = text_.size();
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  // Rescans the input from the start, so that successful reads need not keep a line count.
  for (std::size_t i = 0; i < line_start; ++i) {
    if (before[i] == '\n') ++line;
  }
  return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(index - line_start));
}

// Adding one turns the offset of an unread byte into its 1-based column. Without it, pos_ already
// is the column of the last byte consumed.
Error Reader::syntax(std::string_view message, bool at_peek) { return error_at(at_peek ? pos_ + 1 : pos_, message); }

Error Reader::error_here(std::string_view message) { return error_at(pos_, message); }

Error Reader::missing_field(std::string_view key) { return error_here(text::missing_field(key)); }

Error Reader::duplicate_field(std::string_view key) {
  // Positioned like the end of the object would be looked for next.
  if (skip_ws() == '}') ++pos_;
  // The position is therefore after any white space and the closing brace if one came next, not at
  // the repeated key.
  return error_here(text::duplicate_field(key));
}

// Takes the number of elements found and the number the record has. Finding 1 of 2 reads "invalid
// length 1, expected struct X with 2 elements", placed on the closing bracket when that comes
// next.
Error Reader::short_record(std::size_t found, std::string_view name, std::size_t count) {
  if (skip_ws() == ']') ++pos_;
  return error_here(text::invalid_length(found, text::struct_with_elements(name, count)));
}

// Common start of the value reads. It settles the colon left over by next_key and returns the
// first byte of the value without consuming it, so the caller can choose by type.
Result<int> Reader::begin_value() {
  if (pending_colon_) {
    // Cleared before the colon is checked, so a second begin_value for the same value, as when
    // read_value hands over to read_bool, does not look for another colon.
    pending_colon_ = false;
    const int c = skip_ws();
    if (c == ':') {
      ++pos_;
    } else if (c < 0) {
      return fail(syntax(kEofObject, true));
    } else {
      return fail(syntax(kExpectedColon, true));
    }
  }
  const int c = skip_ws();
  if (c < 0) return fail(syntax(kEofValue, true));
  return c;
}

// The caller has consumed the first letter and passes the others. Each byte is consumed before it
// is compared, so a mismatch is reported at the wrong byte. What follows the word is left to the
// next read.
Status Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail(error_here(kEofValue));
    if (text_[pos_++] != want) return fail(error_here(kExpectedIdent));
  }
  return ok();
}

// Scans one number at pos_ (a "-" or a digit) and converts it: integers that
// fit 64 bits stay integers (a negative zero and negative integers below the
// 64-bit range become doubles), everything else is a double.
Status Reader::parse_number(Number& out) {
  const std::size_t n = text_.size();
  // The start includes the minus sign, for from_chars; int_start leaves it out, for the digit
  // loops. Callers have already seen a byte here, so the first access is in range.
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return fail(error_here(kEofValue));
  const std::size_t int_start = pos_;
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e3" go on.
    if (pos_ < n && ascii::is_digit(text_[pos_])) return fail(syntax(kInvalidNumber, true));
  } else if (first >= '1' && first <= '9') {
    while (pos_ < n && ascii::is_digit(text_[pos_])) ++pos_;
  } else {
    return fail(error_here(kInvalidNumber));
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  // Equal bounds mean no fraction digits, so the later loops and lengths work without a special
  // case.
  std::size_t frac_start = pos_;
  std::size_t frac_end = pos_;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    frac_start = pos_;
    while (pos_ < n && ascii::is_digit(text_[pos_])) ++pos_;
    frac_end = pos_;
    // At least one digit must follow the point. "1." at the end of the input reports the end,
    // while "1.x" reports an invalid number at the x.
    if (frac_end == frac_start) return fail(syntax(pos_ < n ? kInvalidNumber : kEofValue, true));
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (pos_ >= n) return fail(error_here(kEofValue));
    if (!ascii::is_digit(text_[pos_++])) return fail(error_here(kInvalidNumber));
    exponent = text_[pos_ - 1] - '0';
    while (pos_ < n && ascii::is_digit(text_[pos_])) {
      // Stops growing once it reaches 1000000000, so it stays below 10^10 and cannot overflow
      // however many digits follow. The remaining digits are still consumed as part of the number.
      if (exponent < 1000000000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  if (!is_float) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      // Tests v * 10 + digit against the 64-bit limit without computing it. With v at
      // 1844674407370955161, a digit 5 still fits exactly and a digit 6 overflows.
      if (v > (UINT64_MAX - digit) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + digit;
    }
    // An integer too large for 64 bits is not an error here; it drops through to the conversions
    // to double below.
    if (!overflow) {
      if (!negative) {
        out = Number::from_u64(v);
        return ok();
      }
      // Allows magnitudes up to 2^63, one more than INT64_MAX, because INT64_MIN has that
      // magnitude. Zero is left out because an integer cannot hold the sign of "-0", which becomes
      // the double -0.0.
      if (v != 0 && v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // Subtracting in unsigned arithmetic wraps instead of overflowing, so even 2^63 converts
        // to INT64_MIN.
        out = Number::from_i64(static_cast<std::int64_t>(0 - v));
        return ok();
      }
    }
  }

  // Most numbers in replies are short decimals: with at most 15 significant
  // digits and a power of ten up to 22 both factors are exact doubles, so one
  // multiplication or division rounds correctly.
  {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::size_t int_len = int_end - int_start;
    const std::size_t frac_len = frac_end - frac_start;
    // Counts all written digits, leading zeros included, so the mantissa stays below 10^15 and is
    // exact as a double.
    if (int_len + frac_len <= 15) {
      std::uint64_t mantissa = 0;
      const auto add_digits = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
          mantissa = mantissa * 10 + static_cast<std::uint64_t>(text_[i] - '0');
        }
      };
      add_digits(int_start, int_end);
      add_digits(frac_start, frac_end);
      // Moves the decimal point to the end of the digits: "12.34" has mantissa 1234 and e10 -2,
      // and 1234 / 100 gives 12.34.
      const std::int64_t e10 = exponent - static_cast<std::int64_t>(frac_len);
      if (e10 >= -22 && e10 <= 22) {
        double v = static_cast<double>(mantissa);
        // Negative powers divide by an exact 10^n rather than multiply by 10^-n, which a double
        // cannot hold exactly and which would add a second rounding.
        v = e10 < 0 ? v / kPow10[-e10] : v * kPow10[e10];
        // The magnitude stays below 10^37 here, so the value is finite. Negating at the end also
        // gives "-0" its sign.
        out = *Number::from_f64(negative ? -v : v);
        return ok();
      }
    }
  }

  double value = 0;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  // The grammar has been checked above, so this only converts. It must use up the whole token,
  // minus sign included, or the number is refused below.
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range either way: large magnitudes are refused, tiny
    // ones read as zero.
    std::int64_t magnitude = 0;
    bool found = false;
    // Finds the first nonzero digit to estimate the size: the count of integer digits from there
    // on, or minus the count of zeros after the point.
    for (std::size_t i = int_start; i < int_end && !found; ++i) {
      if (text_[i] != '0') {
        magnitude = static_cast<std::int64_t>(int_end - i);
        found = true;
      }
    }
    for (std::size_t i = frac_start; i < frac_end && !found; ++i) {
      if (text_[i] != '0') {
        magnitude = -static_cast<std::int64_t>(i - frac_start);
        found = true;
      }
    }
    // The sum tells which end of the range was passed. "123e400" gives 3 + 400 and is refused;
    // "0.001e-400" gives -2 - 400 and reads as zero.
    if (found && magnitude + exponent > 0) return fail(error_here(kNumberOutOfRange));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
    return fail(error_here(kNumberOutOfRange));
  }
  out = *Number::from_f64(value);
  return ok();
}

// Advances over string bytes that need no attention (anything but a quote,
// a backslash or a control character), eight at a time where it can; fails
// at the end of the input.
Status Reader::scan_plain() {
  // On success pos_ is at an unread quote, backslash or control character, so callers may index
  // the text there without a bounds check.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Gives a nonzero result exactly when some byte of v is zero: subtracting one from a zero byte
  // sets its high bit, and ~v rules out bytes that had it set already.
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::size_t n = text_.size();
  while (pos_ + 8 <= n) {
    std::uint64_t w = 0;
    // Copying the bytes allows a load from any alignment.
    std::memcpy(&w, text_.data() + pos_, 8);
    // The XOR turns each byte equal to the quote or backslash into zero. The last term finds bytes
    // below 0x20 and passes over those from 0x80 up. A borrow can mark a neighbour wrongly, but
    // only when a real match exists, so testing the whole word against zero is exact.
    const std::uint64_t special =
        has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs);
    // The word only says that a match exists; the byte loop below finds where, whatever the byte
    // order.
    if (special != 0) break;
    pos_ += 8;
  }
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) return ok();
    ++pos_;
  }
  return fail(error_here(kEofString));
}

// Reads the rest of a string whose opening quote was consumed. The result
// points into the input or into scratch_ and lives until the next read.
Status Reader::parse_string(std::string_view& out, bool validate) {
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  bool copied = false;
  // Ends the life of an earlier result that pointed into scratch_, such as a key with escapes from
  // next_key.
  scratch_.clear();
  for (;;) {
    KESTRO_TRY_STATUS(scan_plain());
    const std::string_view raw = text_.substr(start, pos_ - start);
    // Checking run by run is enough: runs end at ASCII bytes, which never occur inside a valid
    // multi-byte character. Escaped characters are added apart from the runs.
    if (validate && !utf8::is_valid(raw)) {
      // Consumes the byte that ended the run, so the error points there and not at the bad byte
      // inside the run.
      ++pos_;
      return fail(error_here(kInvalidCodePoint));
    }
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      // A string without escapes is returned as a view of the input, with no copy. After an
      // escape, scratch_ holds the text so far and needs only the last run.
      if (copied) {
        scratch_.append(raw);
        out = scratch_;
      } else {
        out = raw;
      }
      return ok();
    }
    if (c != '\\') {
      ++pos_;
      return fail(error_here(kControlCharacter));
    }
    scratch_.append(raw);
    copied = true;
    ++pos_;
    if (pos_ >= n) return fail(error_here(kEofString));
    const char esc = text_[pos_++];
    switch (esc) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        const auto hex4 = [&](std::uint32_t& v) -> Status {
          // pos_ never exceeds n, so the subtraction cannot wrap. Moving pos_ to n puts the error
          // at the end of the input.
          if (n - pos_ < 4) {
            pos_ = n;
            return fail(error_here(kEofString));
          }
          v = 0;
          bool good = true;
          // Goes through all four characters even after a bad one, so the error points at the last
          // of them.
          for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(text_[pos_ + static_cast<std::size_t>(k)]);
            if (d < 0) good = false;
            v = v * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
          }
          pos_ += 4;
          if (!good) return fail(error_here(kInvalidEscape));
          return ok();
        };
        std::uint32_t cp = 0;
        KESTRO_TRY_STATUS(hex4(cp));
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here(kLoneSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= n) return fail(error_here(kEofString));
            if (text_[pos_++] != want) return fail(error_here(kUnexpectedEndOfHex));
          }
          std::uint32_t low = 0;
          KESTRO_TRY_STATUS(hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) return fail(error_here(kLoneSurrogate));
          // Each half supplies ten bits. For D83D and DE00 the parts are 0x3D << 10 = 0xF400 and
          // 0x200, which with 0x10000 make 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail(error_here(kInvalidEscape));
    }
    // The next run begins after the escape, whose decoded form is already in scratch_.
    start = pos_;
  }
}

// Reads past the rest of a string: escapes are checked, the text is neither
// kept nor required to be valid UTF-8.
Status Reader::skip_string() {
  const std::size_t n = text_.size();
  for (;;) {
    KESTRO_TRY_STATUS(scan_plain());
    // scan_plain stopped at a byte, so this access is in range.
    const char c = text_[pos_++];
    if (c == '"') return ok();
    if (c != '\\') return fail(error_here(kControlCharacter));
    if (pos_ >= n) return fail(error_here(kEofString));
    const char esc = text_[pos_++];
    switch (esc) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        if (n - pos_ < 4) {
          pos_ = n;
          return fail(error_here(kEofString));
        }
        bool good = true;
        // Only the hex digits are checked; pairing of surrogates is left to parse_string.
        for (std::size_t k = 0; k < 4; ++k) good = good && hex_digit(text_[pos_ + k]) >= 0;
        pos_ += 4;
        if (!good) return fail(error_here(kInvalidEscape));
        break;
      }
      default:
        return fail(error_here(kInvalidEscape));
    }
  }
}

// The "invalid type" error for the value at pos_, which is read to describe it.
Error Reader::invalid_type_here(std::string_view expected) {
  // A malformed value returns its own syntax error instead of the type error. Scalars are
  // consumed, so the position is their last byte; brackets are not, so an array or object is
  // reported at the column just before it.
  const int c = skip_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (auto st = parse_string(s, true); !st) return std::move(st).error();
      found = "string " + utf8::quoted_for_message(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || ascii::is_digit(c)) {
        Number num;
        if (auto st = parse_number(num); !st) return std::move(st).error();
        found = describe_number(num);
        break;
      }
      return c < 0 ? syntax(kEofValue, true) : syntax(kExpectedValue, true);
  }
  return error_here(text::invalid_type(found, expected));
}

Status Reader::read_string(std::string& out) {
  KESTRO_TRY(int c, begin_value());
  if (c != '"') return fail(invalid_type_here("a string"));
  ++pos_;
  std::string_view s;
  KESTRO_TRY_STATUS(parse_string(s, true));
  // Copies the text, because the view may point into scratch_, which the next string read clears.
  out.assign(s);
  return ok();
}

Status Reader::read_bool(bool& out) {
  KESTRO_TRY(int c, begin_value());
  if (c == 't') {
    ++pos_;
    KESTRO_TRY_STATUS(parse_ident("rue"));
    out = true;
    return ok();
  }
  if (c == 'f') {
    ++pos_;
    KESTRO_TRY_STATUS(parse_ident("alse"));
    out = false;
    return ok();
  }
  return fail(invalid_type_here("a boolean"));
}

Result<Number> Reader::read_number(std::string_view expected) {
  KESTRO_TRY(int c, begin_value());
  if (c != '-' && !ascii::is_digit(c)) return fail(invalid_type_here(expected));
  Number num;
  KESTRO_TRY_STATUS(parse_number(num));
  return num;
}

// Fractions, exponents, "-0" and integers beyond 64 bits arrive as doubles and fail as an invalid
// type. An integer outside min to max fails as an invalid value.
Status Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  KESTRO_TRY(const Number num, read_number(expected));
  if (num.is_float()) return fail(error_here(text::invalid_type(describe_number(num), expected)));
  const auto v = num.as_i64();
  const bool fits = v ? *v >= min && *v <= max : false;
  if (!fits) return fail(error_here(text::invalid_value(describe_number(num), expected)));
  out = *v;
  return ok();
}

Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  KESTRO_TRY(const Number num, read_number(expected));
  if (num.is_float()) return fail(error_here(text::invalid_type(describe_number(num), expected)));
  const auto v = num.as_u64();
  // An empty as_u64 means the number has no unsigned form, which is refused like one above max.
  if (!v || *v > max) return fail(error_here(text::invalid_value(describe_number(num), expected)));
  out = *v;
  return ok();
}

Status Reader::read_f64(double& out) {
  KESTRO_TRY(const Number num, read_number("f64"));
  out = num.as_f64();
  return ok();
}

Status Reader::read_f32(float& out) {
  KESTRO_TRY(const Number num, read_number("f32"));
  const double d = num.as_f64();
  // Converting a double beyond the float range is undefined in C++, so such values become infinity
  // by comparison before the cast. An input of 1e39 thus reads as infinity, not as an error.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) {
    out = std::numeric_limits<float>::infinity();
  } else if (d < -kMax) {
    out = -std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(d);
  }
  return ok();
}

// False means another value is there and still unread, its colon already consumed, so the caller
// can go on to read it. True means the null was consumed.
Result<bool> Reader::read_null() {
  KESTRO_TRY(int c, begin_value());
  if (c != 'n') return false;
  ++pos_;
  KESTRO_TRY_STATUS(parse_ident("ull"));
  return true;
}

Status Reader::read_value(Value& out) {
  KESTRO_TRY(int c, begin_value());
  switch (c) {
    case 'n':
      ++pos_;
      KESTRO_TRY_STATUS(parse_ident("ull"));
      out = Value();
      return ok();
    case 't':
    case 'f': {
      bool b = false;
      // The first letter was left unread, because read_bool looks at the value again from its
      // start.
      KESTRO_TRY_STATUS(read_bool(b));
      out = Value(b);
      return ok();
    }
    case '"': {
      ++pos_;
      std::string_view s;
      KESTRO_TRY_STATUS(parse_string(s, true));
      out = Value(std::string(s));
      return ok();
    }
    case '[': {
      // The bracket is still unread, so the codec starts on the whole array. The local is moved
      // into out only after success, which leaves out untouched on failure.
      Array items;
      KESTRO_TRY_STATUS(Codec<Array>::read(*this, items));
      out = Value(std::move(items));
      return ok();
    }
    case '{': {
      Object members;
      KESTRO_TRY_STATUS(Codec<Object>::read(*this, members));
      out = Value(std::move(members));
      return ok();
    }
    default:
      if (c == '-' || ascii::is_digit(c)) {
        Number num;
        KESTRO_TRY_STATUS(parse_number(num));
        out = Value(num);
        return ok();
      }
      return fail(syntax(kExpectedValue, true));
  }
}

// Iterative, so a deeply nested value costs no stack; it still counts toward
// the nesting limit.
Status Reader::skip_value() {
  KESTRO_TRY(int c, begin_value());
  // Holds one bracket per open level and stands in for depth_, which is not changed here; the
  // limit is checked against the sum of both.
  std::string stack;  // the open brackets inside this value
  for (;;) {
    // c is the first character of a value, white space already skipped.
    bool opened = false;
    switch (c) {
      case 'n':
        ++pos_;
        KESTRO_TRY_STATUS(parse_ident("ull"));
        break;
      case 't':
        ++pos_;
        KESTRO_TRY_STATUS(parse_ident("rue"));
        break;
      case 'f':
        ++pos_;
        KESTRO_TRY_STATUS(parse_ident("alse"));
        break;
      case '"':
        ++pos_;
        KESTRO_TRY_STATUS(skip_string());
        break;
      case '[':
      case '{':
        if (depth_ + static_cast<int>(stack.size()) >= kMaxDepth) {
          return fail(syntax(kRecursionLimit, true));
        }
        stack.push_back(static_cast<char>(c));
        ++pos_;
        opened = true;
        break;
      default:
        if (c == '-' || ascii::is_digit(c)) {
          Number num;
          KESTRO_TRY_STATUS(parse_number(num));
          break;
        }
        // Also catches a missing value found by the inner loop: after "[1," with a closing bracket
        // next, c is that bracket and fails as an expected value.
        return fail(syntax(c < 0 ? kEofValue : kExpectedValue, true));
    }
    // Find the next value to read, closing finished compounds on the way.
    for (;;) {
      // With no bracket open, the value this call started on is complete.
      if (stack.empty()) return ok();
      const char frame = stack.back();
      const char close = frame == '[' ? ']' : '}';
      int d = skip_ws();
      if (d == close) {
        // An empty compound, or the end after its last element.
        ++pos_;
        stack.pop_back();
        // The closed compound was itself an element of the level around it, so that level now
        // needs a comma or its own end.
        opened = false;
        continue;
      }
      if (d < 0) return fail(syntax(frame == '[' ? kEofList : kEofObject, true));
      // Right after an opening bracket the first element comes without a comma; otherwise one is
      // required.
      if (!opened) {
        if (d != ',') {
          return fail(syntax(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd, true));
        }
        ++pos_;
        d = skip_ws();
      }
      if (frame == '[') {
        c = d;
        break;
      }
      if (d != '"') return fail(syntax(d < 0 ? kEofObject : kKeyMustBeString, true));
      ++pos_;
      KESTRO_TRY_STATUS(skip_string());
      const int colon = skip_ws();
      if (colon != ':') return fail(syntax(colon < 0 ? kEofObject : kExpectedColon, true));
      ++pos_;
      // May be -1 at the end of the input, which the switch then reports.
      c = skip_ws();
      break;
    }
  }
}

// Steps into the array or object at pos_, within the nesting limit.
Status Reader::enter() {
  // Checked before anything changes, so the error points at the bracket and depth_ stays as it
  // was. leave undoes the three changes below.
  if (depth_ >= kMaxDepth) return fail(syntax(kRecursionLimit, true));
  ++depth_;
  ++pos_;
  first_.push_back(true);
  return ok();
}

Status Reader::open_array(std::string_view expected) {
  KESTRO_TRY(int c, begin_value());
  if (c != '[') return fail(invalid_type_here(expected));
  return enter();
}

Status Reader::open_object(std::string_view expected) {
  KESTRO_TRY(int c, begin_value());
  if (c != '{') return fail(invalid_type_here(expected));
  return enter();
}

// A record may be written as an array of its fields or as an object. The form returned tells the
// caller whether to go on with next_element and close_array or with next_key and close_object.
Result<Reader::Form> Reader::open_record(std::string_view name) {
  KESTRO_TRY(int c, begin_value());
  if (c != '[' && c != '{') return fail(invalid_type_here("struct " + std::string(name)));
  KESTRO_TRY_STATUS(enter());
  return c == '[' ? Form::kArray : Form::kObject;
}

// Steps over the comma before the next element or member and answers its
// first character, or 0 when the compound ends there (its end not consumed).
Result<int> Reader::next_item(char close, std::string_view comma_or_end, std::string_view eof) {
  int c = skip_ws();
  if (c == close) return 0;
  // A comma counts as a separator only after the first item. In "[,1]" it is returned as if it
  // began the element, and the read of that element refuses it.
  if (c == ',' && !first_.back()) {
    ++pos_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first_.back()) return fail(syntax(comma_or_end, true));
    first_.back() = false;
  } else {
    return fail(syntax(eof, true));
  }
  // Only a comma can lead here with the closing bracket next, since an immediate close returned
  // above.
  if (c == close) return fail(syntax(kTrailingComma, true));
  if (c < 0) return fail(syntax(kEofValue, true));
  return c;
}

// Requires pos_ to be at the closing bracket; both callers check this first.
void Reader::leave() {
  ++pos_;
  --depth_;
  first_.pop_back();
}

// True leaves pos_ at the first byte of the element, which the caller must read or skip before
// asking again. False leaves the bracket for close_array.
Result<bool> Reader::next_element() {
  KESTRO_TRY(int c, next_item(']', kExpectedListCommaOrEnd, kEofList));
  return c != 0;
}

Status Reader::close_array() {
  const int c = skip_ws();
  if (c == ']') {
    leave();
    return ok();
  }
  if (c == ',') {
    ++pos_;
    // Looks past the comma to choose the text: "[1,]" has a trailing comma, while closing
    // "[1,2,3]" after two elements reports trailing characters at the 3.
    return fail(syntax(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters, true));
  }
  return fail(syntax(c < 0 ? kEofList : kTrailingCharacters, true));
}

Result<std::optional<std::string_view>> Reader::next_key() {
  KESTRO_TRY(int c, next_item('}', kExpectedObjectCommaOrEnd, kEofObject));
  if (c == 0) return std::optional<std::string_view>();
  if (c != '"') return fail(syntax(kKeyMustBeString, true));
  ++pos_;
  std::string_view key;
  KESTRO_TRY_STATUS(parse_string(key, true));
  // The colon is left to the next begin_value, so the caller must read or skip the value before
  // asking for another key. The key view may point into scratch_, so it must be used or copied
  // before another string is parsed.
  pending_colon_ = true;
  return std::optional<std::string_view>(key);
}

Status Reader::close_object() {
  const int c = skip_ws();
  if (c == '}') {
    leave();
    return ok();
  }
  // Unlike close_array, this does not look past the comma, so the error points at the comma
  // itself.
  if (c == ',') return fail(syntax(kTrailingComma, true));
  return fail(syntax(c < 0 ? kEofObject : kTrailingCharacters, true));
}

// Called after the top-level value: only white space may remain.
Status Reader::finish() {
  if (skip_ws() >= 0) return fail(syntax(kTrailingCharacters, true));
  return ok();
}

Result<Value> parse(std::string_view text) { return read<Value>(text); }

}  // namespace kestro::json
