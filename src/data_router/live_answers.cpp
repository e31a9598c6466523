#include "data_router/live_answers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/core.h>

#include "base/ascii.h"
#include "text/number_text.h"

namespace kestro::data_router {
namespace {

// Sunday has to stay first: date_time_text computes the index with 0 as Sunday.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

// Centuries are leap years only when divisible by 400: 2000 is one, 2100 is not.
bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The local zone's offset from UTC at `seconds` (seconds since 1970 UTC).
std::int64_t local_offset(std::int64_t seconds) {
  // Read TZ again, so a zone changed since the last call counts.
  tzset();
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r returns null when the time cannot be represented as a calendar date; the answer
  // then falls back to UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::string offset_text(std::int64_t offset) {
  // The sign is taken off first because division and remainder of a negative number would give
  // negative parts. An offset of -19800 becomes 19800, so 5 hours and 1800 / 60 = 30 minutes:
  // "-05:30".
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  std::string text = fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude % 3600 / 60);
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

std::string fixed(double value, int decimals) { return text::write_fixed_number(value, decimals); }

template <class T>
const T* entry(const std::vector<T>& list, std::size_t i) {
  // Null past the end of the list. The pointer refers into the list and is valid only while the
  // list is left unchanged.
  return i < list.size() ? &list[i] : nullptr;
}

double entry_or_nan(const std::vector<double>& list, std::size_t i) {
  return i < list.size() ? list[i] : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::string date_time_text(std::string_view kind, const Clock& clock) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // Both this clamp and the one on `local` keep the divisions below on non-negative numbers. The
  // second is needed just after 1970 began: at 0 seconds and UTC-05:00 the local time would be
  // -18000, which becomes 0 while the offset is still shown as -05:00.
  const std::int64_t utc = std::max<std::int64_t>(since_epoch, 0);
  const std::int64_t offset = local_offset(utc);
  const std::int64_t local = std::max<std::int64_t>(utc + offset, 0);

  const std::int64_t hour = local % 86400 / 3600;
  const std::int64_t minute = local % 3600 / 60;
  std::int64_t days = local / 86400;
  // Day 0, 1970-01-01, was a Thursday, index 4. This must come before the loops below, which use
  // `days` up.
  const std::string_view weekday = kWeekdays[static_cast<std::size_t>((days + 4) % 7)];
  std::int64_t year = 1970;
  // Takes off whole years until the rest fits into the current one, leaving a zero-based day of
  // the year. Day 19781 minus the 19723 days before 2024 leaves 58; the month loop then takes off
  // January's 31, leaving 27, which is February 28.
  for (std::int64_t length = 365; days >= (length = is_leap_year(year) ? 366 : 365); ++year) days -= length;
  const std::array<std::int64_t, 12> month_days = {31, is_leap_year(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30,
                                                   31};
  // Cannot run past December, since `days` is now less than the year's length and the twelve
  // entries add up to exactly that length.
  std::size_t month = 0;
  while (days >= month_days[month]) days -= month_days[month++];
  const std::int64_t day = days + 1;

  if (kind == kTimeKind) return fmt::format("It is **{:02}:{:02}** (UTC{}).", hour, minute, offset_text(offset));
  if (kind == kDateKind) return fmt::format("Today is {}, {} {} {}.", weekday, kMonths[month], day, year);
  // Reached by any kind other than the two tested above, not just kDateTimeKind.
  return fmt::format("Today is {}, {} {} {}, and it is **{:02}:{:02}** (UTC{}).", weekday, kMonths[month], day, year,
                     hour, minute, offset_text(offset));
}

// The views point at string literals, so they stay valid after the call.
std::string_view weather_code_text(std::uint8_t code) {
  switch (code) {
    case 0:
      return "Clear sky";
    case 1:
      return "Mainly clear";
    case 2:
      return "Partly cloudy";
    case 3:
      return "Overcast";
    case 45:
    case 48:
      return "Fog";
    case 51:
      return "Light drizzle";
    case 53:
      return "Moderate drizzle";
    case 55:
      return "Dense drizzle";
    case 56:
    case 57:
      return "Freezing drizzle";
    case 61:
      return "Slight rain";
    case 63:
      return "Moderate rain";
    case 65:
      return "Heavy rain";
    case 66:
    case 67:
      return "Freezing rain";
    case 71:
      return "Slight snowfall";
    case 73:
      return "Moderate snowfall";
    case 75:
      return "Heavy snowfall";
    case 77:
      return "Snow grains";
    case 80:
      return "Slight rain showers";
    case 81:
      return "Moderate rain showers";
    case 82:
      return "Violent rain showers";
    case 85:
      return "Slight snow showers";
    case 86:
      return "Heavy snow showers";
    case 95:
      return "Thunderstorm";
    case 96:
    case 99:
      return "Thunderstorm with hail";
    default:
      return "Unknown";
  }
}

std::string conversion_text(const Conversion& conversion) {
  return fmt::format("{} {} = {} {}", text::write_plain_number(conversion.amount), conversion.from_label,
                     fixed(conversion.value, 4), conversion.to_label);
}

std::string public_ip_text(const IpResp& reply) {
  return fmt::format("Your public IP address is **{}**. Location: {}, {}, {}. ISP/Org: {}.", reply.ip, reply.city,
                     reply.region, reply.country, reply.org);
}

Result<std::string> exchange_rate_text(const FrankfurterResp& reply, std::string_view to) {
  // The match is exact, including case, so `to` must be spelled as in the reply's keys.
  const auto rate = reply.rates.find(std::string(to));
  if (rate == reply.rates.end()) return fail(fmt::format("no rate for {}", to));
  return fmt::format("1 {} = {} {} (ECB rate, {})", reply.base, fixed(rate->second, 4), to, reply.date);
}

std::string weather_text(std::string_view label, const OmResp& reply) {
  const OmCurrent& now = reply.current;
  // Fahrenheit is computed from the unrounded Celsius value and rounded once: 21.5 gives 21.5 * 9
  // / 5 + 32 = 70.7.
  std::string text = fmt::format(
      "**Weather in {}** \u2014 {}\n"
      "\U0001F321 {}°C ({}°F), feels like {}°C\n"
      "\U0001F4A7 Humidity: {}% | \U0001F4A8 Wind: {} km/h | \u2601 Cloud: {}%\n"
      "\U0001F327 Precip: {} mm\n",
      label, weather_code_text(now.weather_code), fixed(now.temperature_2m, 1),
      fixed(now.temperature_2m * 9 / 5 + 32, 1), fixed(now.apparent_temperature, 1), fixed(now.relative_humidity_2m, 0),
      fixed(now.wind_speed_10m, 1), fixed(now.cloud_cover, 0), fixed(now.precipitation, 1));
  const OmDaily& daily = reply.daily;
  if (daily.time.empty()) return text;
  text += "\n**3-day forecast:**\n";
  // The list of dates decides how many days are shown. The other lists are read through entry and
  // entry_or_nan because they may be shorter: a missing code prints as Unknown, a missing
  // temperature as NaN, and a missing or null rain probability as 0.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, daily.time.size()); ++i) {
    const std::uint8_t* code = entry(daily.weather_code, i);
    const auto* rain = entry(daily.precipitation_probability_max, i);
    text += fmt::format("\u2022 {} \u2014 {} | High {}°C / Low {}°C | Rain {}%\n", daily.time[i],
                        code != nullptr ? weather_code_text(*code) : std::string_view("Unknown"),
                        fixed(entry_or_nan(daily.temperature_2m_max, i), 1),
                        fixed(entry_or_nan(daily.temperature_2m_min, i), 1),
                        rain != nullptr && rain->has_value() ? **rain : 0u);
  }
  return text;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A plain char may be signed; without the cast a byte such as 0xC3 could be negative and the
    // shift below would index outside kHex.
    const auto byte = static_cast<unsigned char>(ch);
    if (ascii::is_alnum(ch) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return out;
}

}  // namespace kestro::data_router
