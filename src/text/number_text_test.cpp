/*
 * Checks the number reader and the three writers against tables of inputs and exact results. NaN
 * is tested outside the tables because it does not compare equal to itself, and the smallest
 * subnormal is checked only by how its long text begins and ends.
 */
#include "text/number_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kestro::text {
namespace {

// The rows cover accepted forms first, then values beyond the range of a double, then texts that
// must be refused whole. Several refused rows, such as "2+3" and "5*", begin with a valid number,
// so a reader that stopped early would fail them.
TEST(ParseNumber, StrictReadTable) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"2", 2.0},
      {"-5", -5.0},
      {"+3", 3.0},
      {"2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-1", 0.25},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"1e999", inf},
      {"-1e999", -inf},
      {"1e-999", 0.0},
      {"0.000e5000", 0.0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"2+3", std::nullopt},
      {"5*", std::nullopt},
      {"0x10", std::nullopt},
      {"1,000", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"١٢", std::nullopt},
  };
  // Comparing optionals keeps "no number" apart from 0.0: an empty result equals only nullopt.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_number(c.text), c.expected) << c.text;
  }
  const auto nan = parse_number("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(WriteNumber, PlainShortestAndFixedTable) {
  struct Case {
    double value;
    std::string plain;
    std::string two;      // exactly two decimals
    std::string trimmed;  // six decimals without trailing zeros
  };
  // In the row for 1e-7, six decimals give "0.000000", which trims to "0." and then to "0", while
  // the plain form keeps the digit.
  const Case cases[] = {
      {20, "20", "20.00", "20"},
      {12.5, "12.5", "12.50", "12.5"},
      {1.0 / 3, "0.3333333333333333", "0.33", "0.333333"},
      {1e-7, "0.0000001", "0.00", "0"},
      {1e21, "1000000000000000000000", "1000000000000000000000.00", "1000000000000000000000"},
      {-2.5, "-2.5", "-2.50", "-2.5"},
      // Exact ties go to the even digit; 0.145 lies below the tie.
      {0.125, "0.125", "0.12", "0.125"},
      {0.375, "0.375", "0.38", "0.375"},
      {0.145, "0.145", "0.14", "0.145"},
      {std::numeric_limits<double>::infinity(), "inf", "inf", "inf"},
  };
  // Each value goes through all three writers; the plain text labels a failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(write_plain_number(c.value), c.plain) << c.plain;
    EXPECT_EQ(write_fixed_number(c.value, 2), c.two) << c.plain;
    EXPECT_EQ(write_trimmed_number(c.value, 6), c.trimmed) << c.plain;
  }
  EXPECT_EQ(write_plain_number(std::numeric_limits<double>::quiet_NaN()), "NaN");
  // The smallest subnormal still has its full plain form.
  const std::string tiny = write_plain_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  // The shortest digits for this value are a single 5, at the 324th decimal place.
  EXPECT_EQ(tiny.back(), '5');
}

}  // namespace
}  // namespace kestro::text
