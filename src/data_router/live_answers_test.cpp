/*
 * Checks the answer texts word for word against fixed inputs. The date tests set the TZ variable
 * and a manual clock for each case, so they depend neither on the machine's zone nor on the
 * present moment; the remaining tests pass hand-built records and numbers straight to the text
 * functions. No service is contacted.
 */
#include "data_router/live_answers.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::data_router {
namespace {

using namespace std::chrono_literals;
using kestro::testing::ScopedEnv;

// Carries the count since 1970 over into the program's own time type, so cases can be written as
// calendar dates.
SystemTime utc(std::chrono::sys_seconds t) { return SystemTime(t.time_since_epoch()); }

TEST(DateTimeText, LocalTimeByTheZonesOffset) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Case {
    const char* zone;
    SystemTime at;
    std::string_view kind;
    std::string_view expected;
  };
  // 03:30 UTC is early enough for UTC-05:00 to fall back to 22:30 on February 28, while UTC+14:00
  // stays on the 29th at 17:30. In these zone names the sign is reversed: Etc/GMT+5 lies five
  // hours behind UTC, and ABC-01:30:15 lies ahead of it.
  const SystemTime leap_day = utc(sys_days{2024y / February / 29} + 3h + 30min);
  const Case cases[] = {
      {"UTC", SystemTime{}, kDateTimeKind, "Today is Thursday, January 1 1970, and it is **00:00** (UTC+00:00)."},
      {"Etc/GMT+5", leap_day, kDateTimeKind, "Today is Wednesday, February 28 2024, and it is **22:30** (UTC-05:00)."},
      {"UTC", leap_day, kDateKind, "Today is Thursday, February 29 2024."},
      {"UTC", leap_day, kTimeKind, "It is **03:30** (UTC+00:00)."},
      {"Etc/GMT-14", leap_day, kTimeKind, "It is **17:30** (UTC+14:00)."},
      // The offset shifts the year too.
      {"Etc/GMT+5", utc(sys_days{2025y / January / 1} + 2h), kDateTimeKind,
       "Today is Tuesday, December 31 2024, and it is **21:00** (UTC-05:00)."},
      {"UTC", utc(sys_days{2100y / March / 1}), kDateKind, "Today is Monday, March 1 2100."},
      {"UTC", utc(sys_days{2000y / December / 31} + 23h + 59min + 59s), kDateTimeKind,
       "Today is Sunday, December 31 2000, and it is **23:59** (UTC+00:00)."},
      // An offset with seconds shows them.
      {"ABC-01:30:15", SystemTime{}, kTimeKind, "It is **01:30** (UTC+01:30:15)."},
      // Before 1970, and a local time before 1970, count as its first moment.
      {"UTC", SystemTime{} - 100s, kDateTimeKind,
       "Today is Thursday, January 1 1970, and it is **00:00** (UTC+00:00)."},
      {"Etc/GMT+5", SystemTime{}, kDateTimeKind, "Today is Thursday, January 1 1970, and it is **00:00** (UTC-05:00)."},
  };
  for (const Case& c : cases) {
    // Must be set before the call: date_time_text reads TZ again each time, which is what lets one
    // process run through several zones.
    ScopedEnv zone("TZ", c.zone);
    const ManualClock clock(c.at);
    EXPECT_EQ(date_time_text(c.kind, clock), c.expected) << c.zone;
  }
}

TEST(LiveAnswerTexts, WeatherCodes) {
  // The codes are held as int because a std::uint8_t would be printed as a character in the
  // failure message. Besides the named codes, the list tries gaps between them and the largest
  // value, 255.
  const std::pair<int, std::string_view> cases[] = {
      {0, "Clear sky"},
      {1, "Mainly clear"},
      {2, "Partly cloudy"},
      {3, "Overcast"},
      {45, "Fog"},
      {48, "Fog"},
      {51, "Light drizzle"},
      {53, "Moderate drizzle"},
      {55, "Dense drizzle"},
      {56, "Freezing drizzle"},
      {57, "Freezing drizzle"},
      {61, "Slight rain"},
      {63, "Moderate rain"},
      {65, "Heavy rain"},
      {66, "Freezing rain"},
      {67, "Freezing rain"},
      {71, "Slight snowfall"},
      {73, "Moderate snowfall"},
      {75, "Heavy snowfall"},
      {77, "Snow grains"},
      {80, "Slight rain showers"},
      {81, "Moderate rain showers"},
      {82, "Violent rain showers"},
      {85, "Slight snow showers"},
      {86, "Heavy snow showers"},
      {95, "Thunderstorm"},
      {96, "Thunderstorm with hail"},
      {99, "Thunderstorm with hail"},
      {4, "Unknown"},
      {47, "Unknown"},
      {98, "Unknown"},
      {255, "Unknown"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(weather_code_text(static_cast<std::uint8_t>(code)), name) << code;
  }
}

TEST(LiveAnswerTexts, NumbersAndPlaces) {
  EXPECT_EQ(conversion_text(Conversion{1000, 1000 * 0.035274, "g", "oz"}), "1000 g = 35.2740 oz");
  EXPECT_EQ(conversion_text(Conversion{100, 212, "°C", "°F"}), "100 °C = 212.0000 °F");
  EXPECT_EQ(conversion_text(Conversion{2.5, 2.5 * 0.621371, "km", "miles"}), "2.5 km = 1.5534 miles");
  // Exact ties go to the even digit; not-a-number prints as NaN.
  EXPECT_EQ(conversion_text(Conversion{1, 0.00005, "a", "b"}), "1 a = 0.0001 b");  // not a tie in binary
  // 2.03125 and 2.09375 are exact in binary, so they are true ties at four decimals: the first
  // keeps the even 2 (2.0312), the second moves from the odd 7 up to 8 (2.0938).
  EXPECT_EQ(conversion_text(Conversion{1, 2.03125, "a", "b"}), "1 a = 2.0312 b");
  EXPECT_EQ(conversion_text(Conversion{1, 2.09375, "a", "b"}), "1 a = 2.0938 b");
  EXPECT_EQ(conversion_text(Conversion{1e21, std::numeric_limits<double>::quiet_NaN(), "a", "b"}),
            "1000000000000000000000 a = NaN b");

  FrankfurterResp rates{"USD", "2025-01-03", {{"EUR", 0.962712}, {"GBP", 0.8}}};
  EXPECT_EQ(exchange_rate_text(rates, "EUR").value(), "1 USD = 0.9627 EUR (ECB rate, 2025-01-03)");
  EXPECT_EQ(exchange_rate_text(rates, "JPY").error().message, "no rate for JPY");

  // The empty region leaves its commas in place, and the coordinates in the last member do not
  // appear in the text.
  EXPECT_EQ(public_ip_text(IpResp{"203.0.113.7", "Oslo", "", "NO", "AS1 Example", "59.9,10.7"}),
            "Your public IP address is **203.0.113.7**. Location: Oslo, , NO. ISP/Org: AS1 Example.");

  EXPECT_EQ(percent_encode("New York"), "New%20York");
  // Encoding works on bytes, so the two UTF-8 bytes of "ü" become two escapes, %C3%BC.
  EXPECT_EQ(percent_encode("Zürich-1_a.b~c/d&e=f"), "Z%C3%BCrich-1_a.b~c%2Fd%26e%3Df");
}

}  // namespace
}  // namespace kestro::data_router
