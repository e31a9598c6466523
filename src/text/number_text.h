// Numbers read from typed text and written into answers. Reading is strict
// and writing never depends on the process locale (the window sets one from
// the environment, and a decimal comma must not leak into an answer). Pure;
// any thread; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::text {

// A double from the whole text: an optional sign, then digits with an
// optional fraction (at least one digit in all) and an optional
// exponent, or "inf", "infinity" or "nan" in any case. Anything else,
// white space included, reads as nothing; there is no partial read. Values
// beyond the range of a double read as infinity or zero.
std::optional<double> parse_number(std::string_view text);

// The shortest plain decimal text that reads back to the same double, never
// with an exponent: 20 → "20", 12.5 → "12.5", 1e-7 → "0.0000001".
// Infinities are "inf" and "-inf", a NaN "NaN".
std::string write_plain_number(double value);

// The value with exactly `decimals` digits after the point, rounded to
// nearest with exact ties to even.
std::string write_fixed_number(double value, int decimals);

// write_fixed_number without its trailing "0" characters and then without a
// trailing ".": (2.5, 6) → "2.5", (3.0, 4) → "3".
std::string write_trimmed_number(double value, int decimals);

}  // namespace kestro::text
