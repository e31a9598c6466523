/*
 * Checks the question classifier and its helpers against tables of typed questions and expected
 * results. Each question of the first table goes through classify_live_query, and the result is
 * compared as the text that describe makes of it, so a failure prints both sides readably; a few
 * conversions are then checked again as doubles. The other tests pin whole-word phrase matching,
 * place cleaning, currency pairs, number reading and the market table's names. They share no state
 * and need neither network nor clock.
 */
#include "data_router/live_query.h"

#include <gtest/gtest.h>

namespace kestro::data_router {
namespace {

// Puts the kind's name first, so that a Crypto and a Stock with the same symbol still differ.
// std::to_string writes six decimals, so conversions that differ only beyond the sixth look equal
// in this form. The quotes around the place make an empty one visible.
std::string describe(const LiveQuery& q) {
  struct Printer {
    std::string operator()(const DateTime& d) const { return "DateTime " + d.kind; }
    std::string operator()(const Conversion& c) const {
      return "Conversion " + std::to_string(c.amount) + " " + c.from_label + " -> " + std::to_string(c.value) + " " +
             c.to_label;
    }
    std::string operator()(const PublicIp&) const { return "PublicIp"; }
    std::string operator()(const Crypto& c) const { return "Crypto " + c.symbol; }
    std::string operator()(const Stock& s) const { return "Stock " + s.symbol; }
    std::string operator()(const Fx& f) const { return "Fx " + f.from + " " + f.to; }
    std::string operator()(const Weather& w) const { return "Weather '" + w.place + "'"; }
    std::string operator()(const NoLiveData&) const { return "None"; }
  };
  // std::visit needs a Printer overload for every alternative, so a new kind in LiveQuery stops
  // this from compiling until it gets one.
  return std::visit(Printer{}, q);
}

TEST(LiveQuery, ClassificationTable) {
  struct Case {
    std::string_view question;
    LiveQuery expected;
  };
  // The rows don't depend on each other, but some pin the precedence: "convert 100 usd to eur" has
  // the word "convert" and a number, yet must fall through Conversion and end as Fx.
  const Case cases[] = {
      {"What time is it?", DateTime{"time"}},
      {"what's today's date", DateTime{"date"}},
      {"what time and what date is it", DateTime{"datetime"}},
      {"what year is it", DateTime{"date"}},
      {"what time is it, what year", DateTime{"datetime"}},
      {"WHAT DAY IS IT", DateTime{"date"}},
      {"convert 5 kg to lbs", Conversion{5, 5 * 2.20462, "kg", "lbs"}},
      {"convert 5 lb to kg", Conversion{5, 5 * 0.453592, "lbs", "kg"}},
      {"convert 5 pounds to kilograms", Conversion{5, 5 * 0.453592, "lbs", "kg"}},
      // "into" is neither skipped nor a target; "km" completes it.
      {"convert 3 miles into km", Conversion{3, 3 * 1.60934, "miles", "km"}},
      {"5 in to cm", Conversion{5, 5 * 2.54, "inches", "cm"}},
      {"Convert 2.5 Kilometers to MILES", Conversion{2.5, 2.5 * 0.621371, "km", "miles"}},
      {"convert 1,000 g to oz", Conversion{1000, 1000 * 0.035274, "g", "oz"}},
      {"convert to fahrenheit: 100 celsius", Conversion{100, 212, "°C", "°F"}},
      {"convert 212 fahrenheit", Conversion{212, 100, "°F", "°C"}},
      // Both readings fit: the Celsius reading is tried first, whichever
      // scale the number stands before.
      {"convert 100 celsius to fahrenheit", Conversion{100, 212, "°C", "°F"}},
      {"what is 50 fahrenheit in celsius", Conversion{50, 122, "°C", "°F"}},
      // No conversion: none of "convert", " to ", " in ".
      {"how many cm is 5 in", NoLiveData{}},
      // No conversion (the Celsius reading needs "fahrenheit" too); "celsius"
      // is a weather word, and no place is named.
      {"convert 100 celsius", Weather{""}},
      {"what is my ip address", PublicIp{}},
      {"ip address", NoLiveData{}},
      {"price of bitcoin?", Crypto{"BTC-USD"}},
      {"bitcoin", NoLiveData{}},
      {"how much is a shiba inu coin", Crypto{"SHIB-USD"}},
      {"gold price", Stock{"GC=F"}},
      {"openai stock", Stock{"MSFT"}},
      {"how much is apple stock worth", Stock{"AAPL"}},
      {"S&P 500 value", Stock{"SPY"}},
      {"arm share price", Stock{"ARM"}},
      {"usd to eur", Fx{"USD", "EUR"}},
      {"how many yen for a euro", Fx{"EUR", "JPY"}},
      {"exchange rate of the pound", Fx{"GBP", "USD"}},
      {"usd exchange rate", Fx{"USD", "EUR"}},
      {"convert 100 usd to eur", Fx{"USD", "EUR"}},
      {"weather in Paris tomorrow", Weather{"Paris"}},
      {"weather in London for tomorrow", Weather{"London"}},
      {"London weather this weekend", Weather{"London"}},
      {"will it rain", Weather{""}},
      {"what's the weather in New York, today?", Weather{"New York"}},
      {"the weather in Zürich's", Weather{"Zürich"}},
      // Time words are removed only as whole words.
      {"weather in Snowdonia", Weather{"Snowdonia"}},
      {"weather in Batman tonight", Weather{"Batman"}},
      {"weather in Chrzanow", Weather{"Chrzanow"}},
      {"Nowy Sącz weather now", Weather{"Nowy Sącz"}},
      {"tell me a joke", NoLiveData{}},
      {"", NoLiveData{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(classify_live_query(c.question)), describe(c.expected)) << c.question;
  }
  // Exact values where the table gives them.
  const auto kg = std::get<Conversion>(classify_live_query("convert 5 kg to lbs"));
  // Compared as doubles, within four units in the last place: 5 * 2.20462 is 11.0231. std::get
  // throws std::bad_variant_access if the question was classified as another kind, which also
  // fails the test.
  EXPECT_DOUBLE_EQ(kg.value, 11.0231);
  EXPECT_DOUBLE_EQ(std::get<Conversion>(classify_live_query("convert 3 miles into km")).value, 4.82802);
  EXPECT_DOUBLE_EQ(std::get<Conversion>(classify_live_query("5 in to cm")).value, 12.7);
}

TEST(LiveQuery, PhraseTest) {
  struct Case {
    std::string_view text;
    std::string_view phrase;
    bool expected;
  };
  // Matching goes by words, not characters. "s&p500" splits into "s" and "p500", so the words "s",
  // "p", "500" are not found in it, while "what's up" splits into "what", "s", "up" and does
  // contain "s up". The blanks in " arm " add no word and change nothing.
  const Case cases[] = {
      {"price of bitcoin?", "bitcoin", true},
      {"bitcoins", "bitcoin", false},
      {"the S&P 500 today", "s&p 500", true},
      {"s&p500", "s&p 500", false},
      {"what's up", "what", true},
      {"what's up", "s up", true},
      {"an arm and a leg", " arm ", true},
      {"alarm", " arm ", false},
      {"anything", "", false},
      {"anything", " & ", false},
      {"GOLD Price", "gold price", true},
      {"gold\u00a0price", "gold price", true},
      {"goldprice", "gold price", false},
      // Non-ASCII letters compare exactly.
      {"ZÜRICH", "zürich", false},
      {"zürich", "zürich", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_phrase(c.text, c.phrase), c.expected) << c.text << " / " << c.phrase;
  }
}

TEST(LiveQuery, PlacesPairsAndNumbers) {
  EXPECT_EQ(weather_place("how much is gold"), std::nullopt);
  EXPECT_EQ(clean_place("  Rome's  "), "Rome");
  // Removal repeats: what stands last goes first, and the "today" this uncovers goes in turn.
  EXPECT_EQ(clean_place("Oslo today right now"), "Oslo");
  EXPECT_EQ(clean_place("Oslo TODAY"), "Oslo");
  EXPECT_EQ(clean_place("Chrzanow"), "Chrzanow");
  // Nothing is left of a bare time word, and an empty place means the user's own location.
  EXPECT_EQ(clean_place("now"), "");
  // A place with letters whose lower case is longer or shorter is cut
  // at the typed text's own positions.
  EXPECT_EQ(weather_place("WEATHER IN İSTANBUL, please"), "İSTANBUL");
  EXPECT_EQ(weather_place("ẞerlin weather"), "ẞerlin");

  using Pair = std::pair<std::string, std::string>;
  // USD precedes EUR in the currency table, so this gives the same pair as "usd to eur".
  EXPECT_EQ(fx_pair("eur to usd"), (Pair{"USD", "EUR"}));
  // Three currencies are named but a pair holds two: pound and yen come first in table order, so
  // the franc drops out although it is typed first.
  EXPECT_EQ(fx_pair("the rate for swiss franc and british pound and yen"), (Pair{"GBP", "JPY"}));
  EXPECT_EQ(fx_pair("euro"), std::nullopt);
  EXPECT_EQ(fx_pair("how many apples"), std::nullopt);

  // "1,500" reads as 1500 without its comma, and no later word is a number, so it wins over the 3.
  EXPECT_EQ(last_number("from 3 to 1,500 and beyond"), 1500.0);
  EXPECT_EQ(last_number("-2.5e1 degrees"), -25.0);
  EXPECT_EQ(last_number("no numbers"), std::nullopt);
  EXPECT_EQ(last_number(""), std::nullopt);
}

TEST(LiveQuery, MarketDisplay) {
  EXPECT_EQ(market_display_name("SPY"), "S&P 500 ETF (SPY)");
  EXPECT_EQ(market_display_name("AAPL"), "");
  EXPECT_EQ(market_unit_suffix("GC=F"), " per troy oz");
  EXPECT_EQ(market_unit_suffix("HG=F"), " per lb");
  EXPECT_EQ(market_unit_suffix("SPY"), "");
  // Symbols compare with exact case, so the lower-case form finds no entry.
  EXPECT_EQ(market_display_name("gc=f"), "");
}

}  // namespace
}  // namespace kestro::data_router
