// Which live data a chat question asks for, read from its wording alone: the
// date or time, a unit or temperature conversion, the public IP address, a
// crypto-currency or market price, an exchange rate or the weather, with the
// arguments the answer needs. Fixed phrase tables tried in a fixed order; the
// first kind that matches wins. Pure functions; any thread; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestro::data_router {

// The kinds of a DateTime question.
inline constexpr std::string_view kTimeKind = "time";
inline constexpr std::string_view kDateKind = "date";
inline constexpr std::string_view kDateTimeKind = "datetime";

struct DateTime {
  std::string kind;  // kTimeKind, kDateKind or kDateTimeKind
  friend bool operator==(const DateTime&, const DateTime&) = default;
};
struct Conversion {
  double amount = 0;  // the first number of the question as typed
  double value = 0;   // the converted number
  std::string from_label;
  std::string to_label;
  friend bool operator==(const Conversion&, const Conversion&) = default;
};
struct PublicIp {
  friend bool operator==(const PublicIp&, const PublicIp&) = default;
};
struct Crypto {
  std::string symbol;  // a US-dollar pair such as "BTC-USD"
  friend bool operator==(const Crypto&, const Crypto&) = default;
};
struct Stock {
  std::string symbol;  // a ticker ("AAPL") or a futures symbol ("GC=F")
  friend bool operator==(const Stock&, const Stock&) = default;
};
struct Fx {
  std::string from;  // ISO 4217 codes
  std::string to;
  friend bool operator==(const Fx&, const Fx&) = default;
};
struct Weather {
  std::string place;  // empty: the user's own location
  friend bool operator==(const Weather&, const Weather&) = default;
};
// Nothing live: the question goes on through the normal chat pipeline.
struct NoLiveData {
  friend bool operator==(const NoLiveData&, const NoLiveData&) = default;
};

// The alternatives in their order of precedence.
using LiveQuery = std::variant<DateTime, Conversion, PublicIp, Crypto, Stock, Fx, Weather, NoLiveData>;

LiveQuery classify_live_query(std::string_view question);

// Whether the phrase's words stand as a contiguous run among the text's
// words. Words are runs of Unicode letters and digits; pairs compare with
// ASCII letters folded and every other byte exact. A phrase without words
// never matches.
bool contains_phrase(std::string_view text, std::string_view phrase);

// Absent: not a weather question. Empty: the weather where the user is.
std::optional<std::string> weather_place(std::string_view question);

// The text trimmed, without a final "'s" or "s'" and without time words
// ("today", "this weekend", ...) standing at its end.
std::string clean_place(std::string_view text);

// The currency pair (from, to) the question asks about, in the currency
// table's order rather than the question's.
std::optional<std::pair<std::string, std::string>> fx_pair(std::string_view question);

// The last white-space separated word that reads as a number once its ","
// characters are removed.
std::optional<double> last_number(std::string_view text);

// The market table's display name and unit suffix of a quoted symbol; empty
// for a symbol without one.
std::string_view market_display_name(std::string_view symbol);
std::string_view market_unit_suffix(std::string_view symbol);

}  // namespace kestro::data_router
