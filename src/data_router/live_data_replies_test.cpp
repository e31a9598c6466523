/*
 * Feeds JSON replies to the deserialize functions for forecasts, IP details, geocoding, exchange
 * rates and charts, and checks both the values read and the exact error texts. The forecast tests
 * derive most faulty replies from one fixture by a single text replacement, so the line and column
 * in a message can be counted by hand. Moving or reindenting a line of that fixture therefore
 * changes the expected positions. Together the tests fix which members may be absent, null,
 * repeated or unknown.
 */
#include "data_router/live_data_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::data_router {
namespace {

// Turns a result into plain text so that one comparison covers both outcomes: an unexpected
// success shows up as "<ok>" beside the wanted message.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

// Swaps the first occurrence only. If it is absent, the expectation fails and prints it, so a
// fixture edit that breaks a search is reported at its cause.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A forecast reply as Open-Meteo sends it (pretty-printed so that positions
// in errors are easy to check by eye).
constexpr std::string_view kForecast = R"({
  "latitude": 52.52,
  "longitude": 13.419998,
  "generationtime_ms": 0.0820159912109375,
  "utc_offset_seconds": 3600,
  "timezone": "Europe/Berlin",
  "timezone_abbreviation": "CET",
  "elevation": 38.0,
  "current_units": {
    "time": "iso8601",
    "interval": "seconds",
    "temperature_2m": "\u00b0C",
    "weather_code": "wmo code"
  },
  "current": {
    "time": "2026-12-16T23:45",
    "interval": 900,
    "temperature_2m": 3.4,
    "relative_humidity_2m": 87,
    "apparent_temperature": -0.6,
    "weather_code": 3,
    "wind_speed_10m": 14.2,
    "cloud_cover": 100,
    "precipitation": 0.00
  },
  "daily_units": {"time": "iso8601", "precipitation_probability_max": "%"},
  "daily": {
    "time": ["2026-12-17", "2026-12-18", "2026-12-19"],
    "weather_code": [61, 3, 80],
    "temperature_2m_max": [5.1, 4.0, 6.3],
    "temperature_2m_min": [1.2, -0.4, 2.0],
    "precipitation_probability_max": [78, null, 45]
  }
}
)";

TEST(LiveDataReplies, RecordedForecastReads) {
  auto om = deserialize_om_resp(kForecast);
  ASSERT_TRUE(om) << om.error().message;
  EXPECT_EQ(om->current.temperature_2m, 3.4);
  EXPECT_EQ(om->current.relative_humidity_2m, 87.0);
  EXPECT_EQ(om->current.apparent_temperature, -0.6);
  EXPECT_EQ(om->current.weather_code, 3);
  EXPECT_EQ(om->current.wind_speed_10m, 14.2);
  EXPECT_EQ(om->current.cloud_cover, 100.0);
  EXPECT_EQ(om->current.precipitation, 0.0);
  EXPECT_EQ(om->daily.time, (std::vector<std::string>{"2026-12-17", "2026-12-18", "2026-12-19"}));
  EXPECT_EQ(om->daily.weather_code, (std::vector<std::uint8_t>{61, 3, 80}));
  EXPECT_EQ(om->daily.temperature_2m_min[1], -0.4);
  // A null in this list becomes an empty optional at the same index, so the entries still line up
  // with the dates: 2026-12-18 has index 1 and no probability.
  EXPECT_EQ(om->daily.precipitation_probability_max, (std::vector<std::optional<std::uint32_t>>{78, std::nullopt, 45}));

  // The same forecast without the members that are not read.
  auto bare = deserialize_om_resp(R"({"current":{"temperature_2m":3.4,"relative_humidity_2m":87,
    "apparent_temperature":-0.6,"weather_code":3,"wind_speed_10m":14.2,"cloud_cover":100,
    "precipitation":0},"daily":{"time":["2026-12-17","2026-12-18","2026-12-19"],
    "weather_code":[61,3,80],"temperature_2m_max":[5.1,4.0,6.3],"temperature_2m_min":[1.2,-0.4,2.0],
    "precipitation_probability_max":[78,null,45]}})");
  ASSERT_TRUE(bare) << bare.error().message;
  // Written back to JSON, both replies must agree, so members such as elevation and the units
  // leave no trace in the parsed value.
  EXPECT_EQ(json::write(*bare), json::write(*om));
}

// Pins positions as well as wording. Here the column is that of the value's last character:
// indentation, name, colon and space fill columns 1 to 20, so "-1" ends in 22 and "3.0" in 23.
TEST(LiveDataReplies, ForecastFaultsNameTheirPlace) {
  // weather_code stands on line 21; "256" ends in column 23.
  EXPECT_EQ(error_of(deserialize_om_resp(
                replace_once(std::string(kForecast), R"("weather_code": 3,)", R"("weather_code": 256,)"))),
            "invalid value: integer `256`, expected u8 at line 21 column 23");
  EXPECT_EQ(error_of(deserialize_om_resp(
                replace_once(std::string(kForecast), R"("weather_code": 3,)", R"("weather_code": -1,)"))),
            "invalid value: integer `-1`, expected u8 at line 21 column 22");
  EXPECT_EQ(error_of(deserialize_om_resp(
                replace_once(std::string(kForecast), R"("weather_code": 3,)", R"("weather_code": 3.0,)"))),
            "invalid type: floating point `3.0`, expected u8 at line 21 column 23");
  // A null in any current value is refused.
  for (const char* member :
       {R"("temperature_2m": 3.4)", R"("relative_humidity_2m": 87)", R"("apparent_temperature": -0.6)",
        R"("weather_code": 3)", R"("wind_speed_10m": 14.2)", R"("cloud_cover": 100)", R"("precipitation": 0.00)"}) {
    const std::string_view m(member);
    // Keeps the name, the colon and one space and appends null, so "cloud_cover": 100 becomes
    // "cloud_cover": null. An entry without that space would be cut in the wrong place.
    const std::string nulled = std::string(m.substr(0, m.find(':') + 2)) + "null";
    const std::string error = error_of(deserialize_om_resp(replace_once(std::string(kForecast), m, nulled)));
    EXPECT_EQ(error.rfind("invalid type: null, expected ", 0), 0u) << member << ": " << error;
  }
  EXPECT_EQ(error_of(deserialize_om_resp(replace_once(std::string(kForecast), "[61, 3, 80]", "[61, null, 80]"))),
            "invalid type: null, expected u8 at line 29 column 29");
  // The repeat is reported at the closing quote of the second name, column 40, so the value after
  // it plays no part.
  EXPECT_EQ(error_of(deserialize_om_resp(replace_once(std::string(kForecast), R"("precipitation": 0.00)",
                                                      R"("precipitation": 0.00, "cloud_cover": 1)"))),
            "duplicate field `cloud_cover` at line 24 column 40");
}

TEST(LiveDataReplies, ForecastDailyLists) {
  // Everything up to the daily value, 162 characters long, so the columns below can be checked by
  // adding. Its weather_code of 255 is the largest u8, one below the 256 refused above.
  const std::string prefix = R"({"current":{"temperature_2m":1,"relative_humidity_2m":2,"apparent_temperature":3,)"
                             R"("weather_code":255,"wind_speed_10m":4,"cloud_cover":5,"precipitation":6},"daily":)";
  // The lists are read independently: lengths of 2, 1, 0 and 3 pass together, and the omitted
  // probability list reads as empty. Code that walks the days can't take the length of one list
  // for another.
  auto om = deserialize_om_resp(prefix + R"({"time":["a","b"],"weather_code":[0],"temperature_2m_max":[],)"
                                         R"("temperature_2m_min":[1,2,3]}})");
  ASSERT_TRUE(om) << om.error().message;
  EXPECT_EQ(om->current.weather_code, 255);
  EXPECT_EQ(om->daily.time.size(), 2u);
  EXPECT_EQ(om->daily.weather_code.size(), 1u);
  EXPECT_TRUE(om->daily.temperature_2m_max.empty());
  EXPECT_EQ(om->daily.temperature_2m_min.size(), 3u);
  EXPECT_TRUE(om->daily.precipitation_probability_max.empty());

  // The first required list that is absent is named, at the brace that closes the daily object:
  // 162 characters of prefix plus 29 give column 191.
  EXPECT_EQ(error_of(deserialize_om_resp(prefix + R"({"time":[],"weather_code":[]}})")),
            "missing field `temperature_2m_max` at line 1 column 191");
  // 4294967296 is one past the largest u32 and is refused rather than wrapped to 0.
  EXPECT_EQ(error_of(deserialize_om_resp(prefix + R"({"time":[],"weather_code":[],)"
                                                  R"("temperature_2m_max":[],"temperature_2m_min":[],)"
                                                  R"("precipitation_probability_max":[4294967296]}})")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 282");
}

// An array may stand in for an object, with values taken by position. That makes member order part
// of the accepted format: the fourth current value is weather_code and the third daily list is
// temperature_2m_max.
TEST(LiveDataReplies, ArrayForms) {
  const std::string current = R"([1, 2, 3, 4, 5, 6, 7])";
  const std::string daily = R"([["d"], [1], [2.5], [0.5]])";
  auto om = deserialize_om_resp("[" + current + ", " + daily + "]");
  ASSERT_TRUE(om) << om.error().message;
  EXPECT_EQ(om->current.weather_code, 4);
  EXPECT_EQ(om->daily.temperature_2m_max, std::vector<double>{2.5});
  EXPECT_TRUE(om->daily.precipitation_probability_max.empty());

  EXPECT_EQ(error_of(deserialize_om_resp("[" + current + "]")),
            "invalid length 1, expected struct OmResp with 2 elements at line 1 column 23");
  EXPECT_EQ(error_of(deserialize_om_resp("[" + current + ", " + daily + ", 1]")),
            "trailing characters at line 1 column 53");
  // The length reads 2 although the array holds one string, so the number is not a count of the
  // elements given.
  EXPECT_EQ(error_of(deserialize_geo_resp(R"({"results":[["Oslo"]]})")),
            "invalid length 2, expected struct GeoHit with 4 elements at line 1 column 20");
  // As an array the inner struct must have its elements, whereas its empty object form is accepted
  // in ChartReplies.
  EXPECT_EQ(error_of(deserialize_yf_chart_root(R"([[]])")),
            "invalid length 0, expected struct YfChartRoot with 2 elements at line 1 column 3");
  EXPECT_EQ(error_of(deserialize_ip_resp(R"([])")),
            "invalid length 0, expected struct IpResp with 6 elements at line 1 column 2");
  auto ip = deserialize_ip_resp(R"(["1.2.3.4","Oslo"])");
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(ip->city, "Oslo");
  EXPECT_EQ(ip->loc, "");
  EXPECT_TRUE(deserialize_geo_resp("[]"));  // its one member has a default
}

TEST(LiveDataReplies, IpReplies) {
  auto ip = deserialize_ip_resp(R"({"ip":"203.0.113.7"})");
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(ip->ip, "203.0.113.7");
  EXPECT_EQ(ip->city + ip->region + ip->country + ip->org + ip->loc, "");

  ip = deserialize_ip_resp(R"({"\u0069p":"203.0.113.7","hostname":"h.example","city":"Oslo",)"
                           R"("postal":"0150","timezone":"Europe/Oslo","loc":"59.9,10.7","readme":{"x":[1]}})");
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(ip->ip, "203.0.113.7");
  EXPECT_EQ(ip->loc, "59.9,10.7");

  struct Case {
    const char* body;
    const char* error;
  };
  // The cases fix these rules: names are matched by case, a missing member is reported at the
  // closing brace, city may be absent but not null, and text after the value is an error.
  const Case cases[] = {
      {R"({"city":"Oslo"})", "missing field `ip` at line 1 column 15"},
      {R"({"IP":"203.0.113.7"})", "missing field `ip` at line 1 column 20"},
      {R"({"ip":"203.0.113.7","ip":"198.51.100.1"})", "duplicate field `ip` at line 1 column 24"},
      {R"({"ip":"203.0.113.7","city":null})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"ip":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"ip":"a"} x)", "trailing characters at line 1 column 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(deserialize_ip_resp(c.body)), c.error) << c.body;
  EXPECT_TRUE(deserialize_ip_resp(" {\"ip\":\"a\"} \r\n\t "));
}

TEST(LiveDataReplies, GeocodingReplies) {
  auto geo = deserialize_geo_resp(R"({"generationtime_ms":0.5})");
  ASSERT_TRUE(geo) << geo.error().message;
  EXPECT_TRUE(geo->results.empty());

  geo =
      deserialize_geo_resp(R"({"results":[{"id":3143244,"name":"Oslo","latitude":59.91273,"longitude":10.74609,)"
                           R"("country":"Norway","admin1":"Oslo"},{"name":"Oslo","latitude":48.2,"longitude":-97}]})");
  ASSERT_TRUE(geo) << geo.error().message;
  ASSERT_EQ(geo->results.size(), 2u);
  EXPECT_EQ(geo->results[0].country, "Norway");
  EXPECT_EQ(geo->results[0].latitude, 59.91273);
  EXPECT_EQ(geo->results[1].country, "");
  EXPECT_EQ(geo->results[1].longitude, -97.0);

  // A reply without results reads as an empty list, but an explicit null is refused.
  EXPECT_EQ(error_of(deserialize_geo_resp(R"({"results":null})")),
            "invalid type: null, expected a sequence at line 1 column 15");
  EXPECT_EQ(error_of(deserialize_geo_resp(R"({"results":[{"name":"Oslo","latitude":"59.9","longitude":1}]})")),
            "invalid type: string \"59.9\", expected f64 at line 1 column 44");
  // 1e999 is beyond the range of a double and is refused instead of being read as infinity.
  EXPECT_EQ(error_of(deserialize_geo_resp(R"({"results":[{"name":"Oslo","latitude":1e999,"longitude":1}]})")),
            "number out of range at line 1 column 43");
}

TEST(LiveDataReplies, ExchangeRates) {
  auto fx = deserialize_frankfurter_resp(
      R"({"amount":1.0,"base":"EUR","date":"2026-12-16","rates":{"USD":1.05,"NOK":11.7,"USD":1.07}})");
  ASSERT_TRUE(fx) << fx.error().message;
  EXPECT_EQ(fx->base, "EUR");
  EXPECT_EQ(fx->rates.size(), 2u);
  // A currency given twice counts once and keeps its last rate. Map keys are data, unlike the
  // fixed member names of a struct, where a repeat is an error.
  EXPECT_EQ(fx->rates.at("USD"), 1.07);
  EXPECT_EQ(fx->rates.at("NOK"), 11.7);
  EXPECT_EQ(error_of(deserialize_frankfurter_resp(R"({"base":"EUR","rates":{}})")),
            "missing field `date` at line 1 column 25");
  EXPECT_EQ(error_of(deserialize_frankfurter_resp(R"({"base":"EUR","date":"d","rates":{"USD":"1"}})")),
            "invalid type: string \"1\", expected f64 at line 1 column 43");
  // The opening bracket is column 34 but the error says 33: it is raised before the bracket is
  // consumed, while the quoted rate above is reported at its end.
  EXPECT_EQ(error_of(deserialize_frankfurter_resp(R"({"base":"EUR","date":"d","rates":[]})")),
            "invalid type: sequence, expected a map at line 1 column 33");
}

TEST(LiveDataReplies, ChartReplies) {
  auto chart = deserialize_yf_chart_root(
      R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found"}}})");
  ASSERT_TRUE(chart) << chart.error().message;
  EXPECT_FALSE(chart->chart.result);
  ASSERT_TRUE(chart->chart.error);
  // The error is kept as free-form JSON, so this object and the plain string further down are both
  // held without a type of their own.
  EXPECT_EQ(chart->chart.error->dump(), R"({"code":"Not Found","description":"No data found"})");

  chart = deserialize_yf_chart_root(R"({"chart":{}})");
  ASSERT_TRUE(chart) << chart.error().message;
  EXPECT_FALSE(chart->chart.result);
  EXPECT_FALSE(chart->chart.error);

  chart = deserialize_yf_chart_root(R"({"chart":{"error":"rate limited","result":[]}})");
  ASSERT_TRUE(chart) << chart.error().message;
  // An empty list is a present result, distinct from null or an absent member, so testing the
  // optional alone does not show that there is a chart in it.
  EXPECT_EQ(chart->chart.result->size(), 0u);
  EXPECT_EQ(chart->chart.error->as_str(), "rate limited");

  chart = deserialize_yf_chart_root(
      R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS",)"
      R"("regularMarketPrice":195.5,"regularMarketChangePercent":-1.25,"chartPreviousClose":197},)"
      R"("timestamp":[1,2],"indicators":{"quote":[{"close":[1.0,null]}]}}],"error":null}})");
  ASSERT_TRUE(chart) << chart.error().message;
  ASSERT_EQ(chart->chart.result->size(), 1u);
  // Refers into chart, so it must not be used after chart is assigned again below.
  const YfMeta& meta = chart->chart.result->front().meta;
  EXPECT_EQ(meta.symbol, "AAPL");
  EXPECT_EQ(meta.regular_market_price, 195.5);
  EXPECT_EQ(meta.currency, "USD");
  EXPECT_EQ(meta.exchange_name, "NMS");
  EXPECT_EQ(meta.regular_market_change_percent, -1.25);
  EXPECT_FALSE(chart->chart.error);

  chart = deserialize_yf_chart_root(
      R"({"chart":{"result":[{"meta":{"symbol":"X","regularMarketPrice":null,"currency":null,"exchangeName":null}}]}})");
  ASSERT_TRUE(chart) << chart.error().message;
  const YfMeta& bare = chart->chart.result->front().meta;
  EXPECT_FALSE(bare.regular_market_price);
  EXPECT_FALSE(bare.currency);
  EXPECT_FALSE(bare.exchange_name);
  // An absent change percent reads as 0.0 and can't be told from a price that did not move; the
  // price itself is optional and does show the difference.
  EXPECT_EQ(bare.regular_market_change_percent, 0.0);

  struct Case {
    const char* body;
    const char* error;
  };
  // Null is treated member by member: result, error, price, currency and exchangeName take it as
  // absent, while chart, symbol and the change percent refuse it.
  const Case cases[] = {
      {R"({"charts":{}})", "missing field `chart` at line 1 column 13"},
      {R"({"chart":null})", "invalid type: null, expected struct YfChartRoot at line 1 column 13"},
      {R"({"chart":{"result":[{"meta":{"symbol":"X","regularMarketChangePercent":null}}]}})",
       "invalid type: null, expected f64 at line 1 column 75"},
      {R"({"chart":{"result":[{"meta":{"symbol":null}}]}})",
       "invalid type: null, expected a string at line 1 column 42"},
      {R"({"chart":{"result":[{}]}})", "missing field `meta` at line 1 column 22"},
      {R"({"chart":{"result":[7]}})", "invalid type: integer `7`, expected struct YfResult at line 1 column 21"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(deserialize_yf_chart_root(c.body)), c.error) << c.body;
}

}  // namespace
}  // namespace kestro::data_router
