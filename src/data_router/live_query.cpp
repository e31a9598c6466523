/*
 * Sorts a free-text question into one kind of live data and pulls out what that kind needs, such
 * as a symbol, a currency pair or a place. classify_live_query tries its detectors in a fixed
 * order and the first that answers wins, so the order is part of the behaviour. Named things are
 * found in constant tables scanned from the top, so row order decides ties. Where the typed form
 * matters, as for places and shown amounts, a detector gets the original question and not just the
 * lowered copy. The market look-ups at the end read the same table as stock detection.
 */
#include "data_router/live_query.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "base/ascii.h"
#include "text/number_text.h"
#include "text/unicode.h"

namespace kestro::data_router {
namespace {

using Aliases = std::initializer_list<std::string_view>;

// Time and date phrases: plain substring tests on the lower-cased question.
constexpr std::array<std::string_view, 4> kTimePhrases = {"what time", "current time", "time is it", "time now"};
constexpr std::array<std::string_view, 6> kDatePhrases = {"what date",     "what day",  "today's date",
                                                          "what is today", "day is it", "what month"};
constexpr std::string_view kYearPhrase = "what year";

// One direction of a conversion, where the result is number * factor; the way back is a row of its
// own. The alias lists only refer to arrays that live as long as the table, so a copied row does
// not carry its own aliases.
struct UnitRow {
  Aliases from;
  Aliases to;
  std::string_view from_label;
  double factor;
  std::string_view to_label;
};

const std::array<UnitRow, 12> kUnitRows = {{
    {{"kg", "kilogram", "kilograms"}, {"lb", "lbs", "pound", "pounds"}, "kg", 2.20462, "lbs"},
    {{"lb", "lbs", "pound", "pounds"}, {"kg", "kilogram", "kilograms"}, "lbs", 0.453592, "kg"},
    {{"km", "kilometer", "kilometres"}, {"mi", "mile", "miles"}, "km", 0.621371, "miles"},
    {{"mi", "mile", "miles"}, {"km", "kilometer", "kilometres"}, "miles", 1.60934, "km"},
    {{"m", "meter", "meters"}, {"ft", "feet", "foot"}, "m", 3.28084, "ft"},
    {{"ft", "feet", "foot"}, {"m", "meter", "meters"}, "ft", 0.3048, "m"},
    {{"cm", "centimeter", "centimetres"}, {"in", "inch", "inches"}, "cm", 0.393701, "inches"},
    {{"in", "inch", "inches"}, {"cm", "centimeter", "centimetres"}, "inches", 2.54, "cm"},
    {{"l", "liter", "liters", "litre"}, {"gal", "gallon", "gallons"}, "L", 0.264172, "gallons"},
    {{"gal", "gallon", "gallons"}, {"l", "liter", "liters", "litre"}, "gallons", 3.78541, "L"},
    {{"oz", "ounce", "ounces"}, {"g", "gram", "grams"}, "oz", 28.3495, "g"},
    {{"g", "gram", "grams"}, {"oz", "ounce", "ounces"}, "g", 0.035274, "oz"},
}};

constexpr std::array<std::string_view, 3> kIpSubjects = {"ip address", "my ip", "ip addr"};
constexpr std::array<std::string_view, 4> kIpQuestions = {"what", "show", "find", "is my"};

// A coin name alone is not enough, as some aliases are also ordinary words or names, such as
// "polygon", "ada" and "cosmos"; one of these words must be there too.
constexpr std::array<std::string_view, 15> kCryptoContext = {
    "price", "worth",  "cost",  "trading", "market cap", "how much", "usd",   "gbp",
    "eur",   "dollar", "pound", "euro",    "crypto",     "coin",     "token",
};

struct SymbolRow {
  std::string_view symbol;
  Aliases aliases;
};

// The first row named anywhere in the question wins, not the first name in the question: "price of
// ethereum in bitcoin" gives BTC-USD.
const std::array<SymbolRow, 20> kCryptoRows = {{
    {"BTC-USD", {"bitcoin", "btc"}},
    {"ETH-USD", {"ethereum", "eth"}},
    {"SOL-USD", {"solana"}},
    {"ADA-USD", {"cardano", "ada"}},
    {"DOGE-USD", {"dogecoin", "doge"}},
    {"XRP-USD", {"ripple", "xrp"}},
    {"LTC-USD", {"litecoin", "ltc"}},
    {"LINK-USD", {"chainlink"}},
    {"DOT-USD", {"polkadot"}},
    {"AVAX-USD", {"avalanche", "avax"}},
    {"SHIB-USD", {"shiba inu", "shib"}},
    {"BNB-USD", {"bnb", "binance coin"}},
    {"MATIC-USD", {"polygon", "matic"}},
    {"TRX-USD", {"tron", "trx"}},
    {"UNI-USD", {"uniswap"}},
    {"XLM-USD", {"xlm"}},
    {"XMR-USD", {"monero", "xmr"}},
    {"ATOM-USD", {"cosmos"}},
    {"NEAR-USD", {"near protocol"}},
    {"ICP-USD", {"internet computer", "icp"}},
}};

constexpr std::array<std::string_view, 11> kStockContext = {
    "price", "stock", "shares", "share", "trading", "market cap", "worth", "value", "ticker", "how much", "quote",
};

// A non-empty unit_suffix starts with a space, so it can follow a price directly. Symbols need not
// be unique, but look-ups by symbol stop at the first row, so rows that share one must agree on
// name and suffix.
struct MarketRow {
  std::string_view symbol;
  Aliases aliases;
  std::string_view display_name;  // empty: the symbol names itself
  std::string_view unit_suffix;
};

// " arm " keeps its spaces; the phrase test reads it as the word "arm".
// "openai" resolves to the second MSFT row.
const std::array<MarketRow, 28> kMarketRows = {{
    {"AAPL", {"apple", "aapl"}, "", ""},
    {"MSFT", {"microsoft", "msft"}, "", ""},
    {"GOOGL", {"google", "alphabet", "googl"}, "", ""},
    {"AMZN", {"amazon", "amzn"}, "", ""},
    {"META", {"meta", "facebook"}, "", ""},
    {"NVDA", {"nvidia", "nvda"}, "", ""},
    {"TSLA", {"tesla", "tsla"}, "", ""},
    {"NFLX", {"netflix", "nflx"}, "", ""},
    {"UBER", {"uber"}, "", ""},
    {"SPOT", {"spotify"}, "", ""},
    {"PYPL", {"paypal"}, "", ""},
    {"INTC", {"intel"}, "", ""},
    {"AMD", {"amd", "advanced micro"}, "", ""},
    {"QCOM", {"qualcomm"}, "", ""},
    {"SHOP", {"shopify"}, "", ""},
    {"COIN", {"coinbase"}, "", ""},
    {"PLTR", {"palantir"}, "", ""},
    {"SNOW", {"snowflake"}, "", ""},
    {"ARM", {"arm holdings", " arm "}, "", ""},
    {"MSFT", {"openai"}, "", ""},
    {"SPY", {"s&p 500", "s&p500", "spy"}, "S&P 500 ETF (SPY)", ""},
    {"QQQ", {"nasdaq", "qqq"}, "Nasdaq-100 ETF (QQQ)", ""},
    {"DIA", {"dow jones", "dia"}, "Dow Jones ETF (DIA)", ""},
    {"GC=F", {"gold price", "gold"}, "Gold", " per troy oz"},
    {"SI=F", {"silver price", "silver"}, "Silver", " per troy oz"},
    {"CL=F", {"crude oil", "oil price", "wti oil"}, "Crude Oil (WTI)", " per barrel"},
    {"NG=F", {"natural gas", "natgas"}, "Natural Gas", " per MMBtu"},
    {"HG=F", {"copper price", "copper"}, "Copper", " per lb"},
}};

constexpr std::array<std::string_view, 13> kFxContext = {
    "exchange rate", "convert", "conversion", "usd to",     "eur to",   "gbp to",    "how many",
    "rate",          "fx",      "forex",      "in dollars", "in euros", "in pounds",
};

const std::array<SymbolRow, 17> kCurrencyRows = {{
    {"USD", {"us dollar", "usd", "dollar"}},
    {"EUR", {"euro", "eur", "euros"}},
    {"GBP", {"british pound", "gbp", "pound"}},
    {"JPY", {"japanese yen", "jpy", "yen"}},
    {"CAD", {"canadian dollar", "cad"}},
    {"AUD", {"australian dollar", "aud"}},
    {"CHF", {"swiss franc", "chf", "franc"}},
    {"CNY", {"chinese yuan", "cny", "yuan"}},
    {"INR", {"indian rupee", "inr", "rupee"}},
    {"MXN", {"mexican peso", "mxn", "peso"}},
    {"BRL", {"brazilian real", "brl", "real"}},
    {"ZAR", {"south african rand", "zar"}},
    {"SGD", {"singapore dollar", "sgd"}},
    {"HKD", {"hong kong dollar", "hkd"}},
    {"NOK", {"norwegian krone", "nok"}},
    {"SEK", {"swedish krona", "sek"}},
    {"DKK", {"danish krone", "dkk"}},
}};

// Compared as whole words, so "train" does not count as "rain"; a form such as "rainy" needs an
// entry of its own.
constexpr std::array<std::string_view, 14> kWeatherWords = {
    "weather", "temperature", "forecast", "rain", "snow",    "humidity", "wind",
    "sunny",   "cloudy",      "hot",      "cold", "degrees", "celsius",  "fahrenheit",
};

constexpr std::array<std::string_view, 6> kPlaceMarkers = {
    "weather in ", "weather for ", "temperature in ", "forecast for ", "forecast in ", "weather at ",
};

// "the " stands last because the list is walked once: "what is the oslo" loses "what is " and then
// "the ".
constexpr std::array<std::string_view, 6> kQuestionPrefixes = {
    "what is ", "what's ", "how's ", "tell me ", "what will ", "the ",
};

// Longer phrases stand before the shorter ones they contain.
constexpr std::array<std::string_view, 15> kTimeWords = {
    "for tomorrow", "tomorrow",  "for today", "today",        "tonight",
    "this weekend", "this week", "next week", "this morning", "this afternoon",
    "this evening", "right now", "currently", "now",          "atm",
};

// Plain search without word edges, so a phrase also matches inside longer words, and its spaces
// count, unlike in has_phrase.
template <class List>
bool has_substring(std::string_view text, const List& phrases) {
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

template <class List>
bool has_phrase(std::string_view text, const List& phrases) {
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [text](std::string_view p) { return contains_phrase(text, p); });
}

// Splits at every character that is neither letter nor digit, so "s&p 500" gives "s", "p" and
// "500". The words are views into the text and are valid only while it lives.
std::vector<std::string_view> phrase_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const bool part = text::is_letter_or_digit(text::next_char(text, pos));
    if (part && !in_word) word_start = start;
    if (!part && in_word) words.push_back(text.substr(word_start, start - word_start));
    in_word = part;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii::to_lower(a[i]) != ascii::to_lower(b[i])) return false;
  }
  return true;
}

// Whether no letter or digit touches text[at, at + length).
bool stands_alone(std::string_view text, std::size_t at, std::size_t length) {
  if (at > 0) {
    // Finds the character before the match. Bytes of the form 10xxxxxx continue a UTF-8 character,
    // so the loop steps back to its first byte, at most four bytes from the match. For a two-byte
    // letter such as é it goes from at - 1 to at - 2.
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t before = text::next_char(text, pos);
    if (pos == at && text::is_letter_or_digit(before)) return false;
  }
  std::size_t pos = at + length;
  return pos >= text.size() || !text::is_letter_or_digit(text::next_char(text, pos));
}

// Every occurrence of `word` that stands alone replaced by one space.
std::string remove_whole_word(std::string_view text, std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(word); hit != std::string_view::npos; hit = text.find(word, hit + 1)) {
    // Skips a hit that overlaps a removed one or is part of a longer word. The search resumes one
    // byte later, so a rejected hit cannot hide the next.
    if (hit < pos || !stands_alone(text, hit, word.size())) continue;
    out.append(text.substr(pos, hit - pos));
    out.push_back(' ');
    pos = hit + word.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view without_trailing_s(std::string_view word) {
  while (word.ends_with('s')) word.remove_suffix(1);
  return word;
}

// A unit word names a row's from-unit exactly, or once the trailing "s"
// characters of both are gone.
bool names_from_unit(const UnitRow& row, std::string_view unit) {
  return std::any_of(row.from.begin(), row.from.end(), [unit](std::string_view alias) {
    return unit == alias || without_trailing_s(unit) == without_trailing_s(alias);
  });
}

// Strips the question's word but not the alias: "kgs" matches "kg", while an alias that itself
// ends in "s" is matched only as written.
bool names_to_unit(const UnitRow& row, std::string_view word) {
  return std::any_of(row.to.begin(), row.to.end(),
                     [word](std::string_view alias) { return word == alias || without_trailing_s(word) == alias; });
}

// Commas are dropped wherever they stand, so "1,500" and "1500," both read as 1500.
std::optional<double> read_number_word(std::string_view word) {
  std::string digits;
  for (const char ch : word) {
    if (ch != ',') digits.push_back(ch);
  }
  return text::parse_number(digits);
}

struct Converted {
  double number;  // as read from the lower-cased question
  double value;
  std::string_view from_label;
  std::string_view to_label;
};

// Looks for a number, a from-unit right after it and a to-unit later on. "convert 5 km to miles"
// gives 5 * 0.621371 = 3.106855. If a row's to-unit does not turn up, the next row and then the
// next number are tried.
std::optional<Converted> convert_by_table(std::string_view lowered) {
  const std::vector<std::string_view> words = text::split_white_space(lowered);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::optional<double> number = read_number_word(words[i]);
    if (!number) continue;
    for (const UnitRow& row : kUnitRows) {
      if (!names_from_unit(row, words[i + 1])) continue;
      for (std::size_t k = i + 2; k < words.size(); ++k) {
        // These link words are skipped before the unit test, so "in" means inches only straight
        // after the number: "12 in to cm" gives 30.48.
        if (words[k] == "to" || words[k] == "in") continue;
        if (names_to_unit(row, words[k])) return Converted{*number, *number * row.factor, row.from_label, row.to_label};
      }
    }
  }
  return std::nullopt;
}

// A number written before a scale word is read in that scale. When a number
// stands before both ("100 celsius to fahrenheit", "100 fahrenheit in
// celsius"), the Celsius reading is tried first: it needs a number before
// the first "celsius" and the word "fahrenheit" anywhere.
std::optional<Converted> convert_temperature(std::string_view lowered) {
  const std::size_t celsius = lowered.find("celsius");
  const std::size_t fahrenheit = lowered.find("fahrenheit");
  if (celsius != std::string_view::npos && fahrenheit != std::string_view::npos) {
    // "100 celsius to fahrenheit" gives 100 * 9 / 5 + 32 = 212. The number is a double, so the
    // division does not truncate.
    if (const auto x = last_number(lowered.substr(0, celsius))) return Converted{*x, *x * 9 / 5 + 32, "°C", "°F"};
  }
  if (fahrenheit != std::string_view::npos) {
    // Also serves a question without "celsius": "convert 212 fahrenheit" gives (212 - 32) * 5 / 9
    // = 100. A question with "celsius" alone yields nothing.
    if (const auto x = last_number(lowered.substr(0, fahrenheit))) {
      return Converted{*x, (*x - 32) * 5 / 9, "°F", "°C"};
    }
  }
  return std::nullopt;
}

std::optional<Conversion> conversion(std::string_view question, std::string_view lowered) {
  // The spaces around "to" and "in" matter: without them "tomorrow" or "rain" would pass this
  // gate.
  if (!has_substring(lowered, std::array<std::string_view, 3>{"convert", " to ", " in "})) return std::nullopt;
  std::optional<Converted> converted = convert_by_table(lowered);
  if (!converted) converted = convert_temperature(lowered);
  if (!converted) return std::nullopt;
  // The amount shown is the first number as typed.
  std::optional<double> amount;
  for (const std::string_view word : text::split_white_space(question)) {
    // The assignment resets amount for each word, so after the loop it holds a value only if a
    // word parsed; otherwise the converted number is used.
    if ((amount = read_number_word(word))) break;
  }
  return Conversion{amount.value_or(converted->number), converted->value, std::string(converted->from_label),
                    std::string(converted->to_label)};
}

template <class Rows>
std::optional<std::string_view> first_named(std::string_view lowered, const Rows& rows) {
  for (const auto& row : rows) {
    if (has_phrase(lowered, row.aliases)) return row.symbol;
  }
  return std::nullopt;
}

std::optional<DateTime> date_time(std::string_view lowered) {
  // A time phrase joined to a date or year phrase asks for both, so "what time is it and what
  // year" gives kDateTimeKind; a year alone counts as a date.
  const bool time = has_substring(lowered, kTimePhrases);
  const bool date = has_substring(lowered, kDatePhrases);
  const bool year = lowered.find(kYearPhrase) != std::string_view::npos;
  if (date) return DateTime{std::string(time ? kDateTimeKind : kDateKind)};
  if (time) return DateTime{std::string(year ? kDateTimeKind : kTimeKind)};
  if (year) return DateTime{std::string(kDateKind)};
  return std::nullopt;
}

std::string_view strip_question_prefixes(std::string_view text) {
  for (const std::string_view prefix : kQuestionPrefixes) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return text;
}

}  // namespace

bool contains_phrase(std::string_view text, std::string_view phrase) {
  const std::vector<std::string_view> wanted = phrase_words(phrase);
  // A phrase without letters or digits has no words, and an empty sequence would otherwise match
  // any text.
  if (wanted.empty()) return false;
  const std::vector<std::string_view> words = phrase_words(text);
  // Adding on the left avoids the unsigned wrap of words.size() - wanted.size() when the phrase is
  // longer than the text. The bound also keeps std::equal, which does not check the length of its
  // second range, inside words.
  for (std::size_t i = 0; i + wanted.size() <= words.size(); ++i) {
    if (std::equal(wanted.begin(), wanted.end(), words.begin() + static_cast<std::ptrdiff_t>(i), same_word)) {
      return true;
    }
  }
  return false;
}

std::optional<double> last_number(std::string_view text) {
  const std::vector<std::string_view> words = text::split_white_space(text);
  // Read from the back, so "between 20 and 25" gives 25.
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (const auto number = read_number_word(*it)) return number;
  }
  return std::nullopt;
}

std::string clean_place(std::string_view text) {
  std::string_view place = text::trim_white_space(text);
  const std::string folded = ascii::to_lower(place);
  if (folded.ends_with("'s") || folded.ends_with("s'")) {
    place = text::trim_white_space(place.substr(0, place.size() - 2));
  }
  // A time word is cut only where it stands as a word of its own: "Chrzanow"
  // keeps its "now".
  for (bool cut = true; cut;) {
    // Starts over after each cut, because one time word can uncover another: "Oslo tonight right
    // now" loses "right now", then "tonight". If "now" came before "right now" in the list,
    // "right" would be left behind. A place made up of time words ends up empty.
    cut = false;
    const std::string lowered = ascii::to_lower(place);
    for (const std::string_view word : kTimeWords) {
      if (lowered.ends_with(word) && stands_alone(lowered, lowered.size() - word.size(), word.size())) {
        place = text::trim_white_space(place.substr(0, place.size() - word.size()));
        cut = true;
        break;
      }
    }
  }
  return std::string(place);
}

// Has three outcomes: no value if there is no weather word, an empty string for a weather question
// in which no place is found, and otherwise the place as typed. Callers must keep the first two
// apart.
std::optional<std::string> weather_place(std::string_view question) {
  if (!has_phrase(text::to_lower(question), kWeatherWords)) return std::nullopt;
  // Time words go first, so "weather in Paris tomorrow" names Paris; only
  // whole words, so "Snowdonia" and "Batman" keep their letters.
  std::string typed(question);
  for (const std::string_view word : kTimeWords) typed = remove_whole_word(typed, word);
  std::string single;
  // Removed words leave gaps that would break the markers, so runs of spaces shrink to one:
  // "weather today in Oslo" becomes "weather in Oslo" and then matches "weather in ".
  for (const char ch : typed) {
    if (ch != ' ' || single.empty() || single.back() != ' ') single.push_back(ch);
  }
  const std::string_view trimmed = text::trim_white_space(single);
  // Searched with ASCII letters folded, so a cut at a position found there
  // never falls inside a character of the typed text.
  const std::string lowered = ascii::to_lower(trimmed);
  for (const std::string_view marker : kPlaceMarkers) {
    const std::size_t at = lowered.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t start = at + marker.size();
    // The place ends at the first comma, full stop or question mark, else with the text: "weather
    // in Oslo, Norway?" gives "Oslo". If nothing is left, the next marker is tried.
    const std::size_t end = trimmed.find_first_of(",.?", start);
    std::string place = clean_place(trimmed.substr(start, end == std::string_view::npos ? end : end - start));
    if (!place.empty()) return place;
  }
  // Fallback for a place in front of the word: "what is the oslo weather" is cut to "what is the
  // oslo" and stripped to "oslo".
  const std::size_t weather = lowered.find(" weather");
  if (weather != std::string::npos) {
    std::string place = clean_place(strip_question_prefixes(text::trim_white_space(trimmed.substr(0, weather))));
    if (place.size() > 2) return place;
  }
  return std::string();
}

std::optional<std::pair<std::string, std::string>> fx_pair(std::string_view question) {
  const std::string lowered = text::to_lower(question);
  if (!has_phrase(lowered, kFxContext)) return std::nullopt;
  std::vector<std::string_view> codes;
  // Codes are gathered in table order, whichever the question names first, and the search stops at
  // two.
  for (const SymbolRow& row : kCurrencyRows) {
    if (codes.size() == 2) break;
    if (has_phrase(lowered, row.aliases)) codes.push_back(row.symbol);
  }
  if (codes.empty()) return std::nullopt;
  if (codes.size() == 1) {
    // A single currency is paired with USD, and USD itself with EUR, so a currency is not paired
    // with itself.
    return codes[0] == "USD" ? std::pair<std::string, std::string>("USD", "EUR")
                             : std::pair<std::string, std::string>(codes[0], "USD");
  }
  return std::pair<std::string, std::string>(codes[0], codes[1]);
}

LiveQuery classify_live_query(std::string_view question) {
  const std::string lowered = text::to_lower(question);
  if (auto asked = date_time(lowered)) return *asked;
  // Units come before currencies, as both react to "convert" and "pound": "convert 10 kg to pound"
  // gives 22.0462 lbs here and would name GBP in fx_pair.
  if (auto converted = conversion(question, lowered)) return *converted;
  if (has_phrase(lowered, kIpSubjects) && has_phrase(lowered, kIpQuestions)) return PublicIp{};
  if (has_phrase(lowered, kCryptoContext)) {
    // A context word without a known coin falls through: "price of apple" passes the gate, names
    // no crypto row and ends as the stock AAPL.
    if (const auto symbol = first_named(lowered, kCryptoRows)) return Crypto{std::string(*symbol)};
  }
  if (has_phrase(lowered, kStockContext)) {
    if (const auto symbol = first_named(lowered, kMarketRows)) return Stock{std::string(*symbol)};
  }
  if (auto pair = fx_pair(question)) return Fx{std::move(pair->first), std::move(pair->second)};
  // Tests whether there is a value, not whether it is empty: "will it rain" gives Weather with an
  // empty place.
  if (auto place = weather_place(question)) return Weather{std::move(*place)};
  return NoLiveData{};
}

// An empty result has two meanings, an unknown symbol or a row without a display name. Symbols are
// compared exactly, case included.
std::string_view market_display_name(std::string_view symbol) {
  for (const MarketRow& row : kMarketRows) {
    if (row.symbol == symbol) return row.display_name;
  }
  return {};
}

std::string_view market_unit_suffix(std::string_view symbol) {
  for (const MarketRow& row : kMarketRows) {
    if (row.symbol == symbol) return row.unit_suffix;
  }
  return {};
}

}  // namespace kestro::data_router
