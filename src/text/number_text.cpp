/*
 * Converts between text and doubles with from_chars and to_chars, which ignore the locale. Reading
 * strips the sign, tries the words for infinity and NaN, then checks the grammar before
 * converting; a value out of range gets its magnitude from a second pass over the digits. The
 * writers share one set of words for non-finite values, and the trimmed form is cut down from the
 * fixed one.
 */
#include "text/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/ascii.h"

namespace kestro::text {
namespace {

// Whether `text` (no sign) is digits with an optional fraction and exponent.
bool is_decimal_body(std::string_view text) {
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." fails.
  std::size_t digits = 0;
  while (i < text.size() && ascii::is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && ascii::is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && ascii::is_digit(text[i])) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are rejected.
    if (i == exponent_start) return false;
  }
  return i == text.size();
}

// The body's magnitude for a text that is_decimal_body accepted but that lies
// outside the range of a double: infinity for a large one, zero for a tiny one.
double out_of_range_magnitude(std::string_view body) {
  // Count the digits before the point (leading zeros left out) and apply the
  // exponent, saturating: the sign of the decimal exponent decides.
  std::size_t i = 0;
  // Decimal position of the first nonzero digit: 3 for "123", and -2 for "0.001", which is 0.1e-2.
  long long scale = 0;
  bool seen_nonzero = false;
  long long leading_zeros_after_point = 0;
  while (i < body.size() && ascii::is_digit(body[i])) {
    if (body[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++scale;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && ascii::is_digit(body[i])) {
      if (!seen_nonzero) {
        if (body[i] != '0') {
          seen_nonzero = true;
        } else {
          ++leading_zeros_after_point;
        }
      }
      ++i;
    }
  }
  // A zero stays zero however large its exponent, as in "0.000e5000".
  if (!seen_nonzero) return 0.0;
  if (scale == 0) scale = -leading_zeros_after_point;
  long long exponent = 0;
  if (i < body.size()) {
    ++i;  // 'e' or 'E'
    bool negative = false;
    // There is a character to read here because is_decimal_body requires a digit after the
    // exponent mark. The increment steps over the sign while its old position is compared.
    if (body[i] == '+' || body[i] == '-') negative = body[i++] == '-';
    for (; i < body.size(); ++i) {
      // Growth stops once the exponent reaches 1'000'000'000, so it never exceeds ten digits and
      // cannot overflow; further digits are skipped.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e999" gives 1 + 999 = 1000, hence infinity; "1e-999" gives 1 - 999 = -998, hence zero.
  return scale + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::string write_non_finite(double value) {
  // NaN has to be tested first: it compares false with 0 and would otherwise come out as "inf".
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  // Takes off one sign only. For "--1" the remaining "-1" fails the grammar check, although
  // from_chars by itself would accept that minus.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double magnitude = 0.0;
  if (ascii::equals_ignoring_case(text, "inf") || ascii::equals_ignoring_case(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (ascii::equals_ignoring_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_body(text)) {
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      magnitude = out_of_range_magnitude(text);
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The sign goes on last, so it also applies to infinity and to magnitudes found by the
  // out-of-range pass.
  return negative ? -magnitude : magnitude;
}

std::string write_plain_number(double value) {
  if (!std::isfinite(value)) return write_non_finite(value);
  // The longest plain form, the smallest subnormal, needs about 330 characters.
  std::array<char, 400> buffer{};
  // Without a precision argument to_chars picks the fewest digits that read back to the same
  // value.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return write_non_finite(value);
  return std::string(buffer.data(), end);
}

std::string write_fixed_number(double value, int decimals) {
  if (!std::isfinite(value)) return write_non_finite(value);
  std::array<char, 400> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return write_non_finite(value);
  return std::string(buffer.data(), end);
}

std::string write_trimmed_number(double value, int decimals) {
  std::string text = write_fixed_number(value, decimals);
  // Text without a point is returned whole; otherwise 20 with no decimals would lose its zero and
  // become "2".
  if (!std::isfinite(value) || text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace kestro::text
