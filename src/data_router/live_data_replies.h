// The replies of the live-data services as records: IP geolocation,
// Open-Meteo geocoding and forecast, Frankfurter exchange rates and the
// Yahoo Finance chart API. Only the members named here are read; each reader
// takes the whole reply body and hands back the whole record or the reader's
// error (with its line and column), never part of one. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace kestro::data_router {

// The machine's public address as the IP geolocation service describes it.
struct IpResp {
  std::string ip;
  std::string city;
  std::string region;
  std::string country;
  std::string org;
  std::string loc;
};
constexpr auto json_fields(json::Tag<IpResp>) {
  return json::record<IpResp>("IpResp", json::field("ip", &IpResp::ip), json::defaulted("city", &IpResp::city),
                              json::defaulted("region", &IpResp::region), json::defaulted("country", &IpResp::country),
                              json::defaulted("org", &IpResp::org), json::defaulted("loc", &IpResp::loc));
}

// One place matching a geocoding search.
struct GeoHit {
  std::string name;
  std::string country;
  double latitude = 0;
  double longitude = 0;
};
constexpr auto json_fields(json::Tag<GeoHit>) {
  return json::record<GeoHit>("GeoHit", json::field("name", &GeoHit::name),
                              json::defaulted("country", &GeoHit::country), json::field("latitude", &GeoHit::latitude),
                              json::field("longitude", &GeoHit::longitude));
}

struct GeoResp {
  std::vector<GeoHit> results;  // absent: empty; null is refused
};
constexpr auto json_fields(json::Tag<GeoResp>) {
  return json::record<GeoResp>("GeoResp", json::defaulted("results", &GeoResp::results));
}

// Current conditions; every value required and none may be null.
struct OmCurrent {
  double temperature_2m = 0;
  double relative_humidity_2m = 0;
  double apparent_temperature = 0;
  std::uint8_t weather_code = 0;  // WMO weather interpretation code
  double wind_speed_10m = 0;
  double cloud_cover = 0;
  double precipitation = 0;
};
constexpr auto json_fields(json::Tag<OmCurrent>) {
  return json::record<OmCurrent>(
      "OmCurrent", json::field("temperature_2m", &OmCurrent::temperature_2m),
      json::field("relative_humidity_2m", &OmCurrent::relative_humidity_2m),
      json::field("apparent_temperature", &OmCurrent::apparent_temperature),
      json::field("weather_code", &OmCurrent::weather_code), json::field("wind_speed_10m", &OmCurrent::wind_speed_10m),
      json::field("cloud_cover", &OmCurrent::cloud_cover), json::field("precipitation", &OmCurrent::precipitation));
}

// Daily values as parallel lists, one entry per day; their lengths are not
// compared. A null probability stays in place as an absent entry.
struct OmDaily {
  std::vector<std::string> time;
  std::vector<std::uint8_t> weather_code;
  std::vector<double> temperature_2m_max;
  std::vector<double> temperature_2m_min;
  std::vector<std::optional<std::uint32_t>> precipitation_probability_max;
};
constexpr auto json_fields(json::Tag<OmDaily>) {
  return json::record<OmDaily>(
      "OmDaily", json::field("time", &OmDaily::time), json::field("weather_code", &OmDaily::weather_code),
      json::field("temperature_2m_max", &OmDaily::temperature_2m_max),
      json::field("temperature_2m_min", &OmDaily::temperature_2m_min),
      json::defaulted("precipitation_probability_max", &OmDaily::precipitation_probability_max));
}

// The forecast for one latitude and longitude.
struct OmResp {
  OmCurrent current;
  OmDaily daily;
};
constexpr auto json_fields(json::Tag<OmResp>) {
  return json::record<OmResp>("OmResp", json::field("current", &OmResp::current), json::field("daily", &OmResp::daily));
}

// Exchange rates from one base currency; a currency named twice keeps the
// later rate.
struct FrankfurterResp {
  std::string base;
  std::string date;
  std::unordered_map<std::string, double> rates;
};
constexpr auto json_fields(json::Tag<FrankfurterResp>) {
  return json::record<FrankfurterResp>("FrankfurterResp", json::field("base", &FrankfurterResp::base),
                                       json::field("date", &FrankfurterResp::date),
                                       json::field("rates", &FrankfurterResp::rates));
}

// Quote metadata of one chart result.
struct YfMeta {
  std::string symbol;
  std::optional<double> regular_market_price;
  std::optional<std::string> currency;
  std::optional<std::string> exchange_name;
  double regular_market_change_percent = 0;  // absent: 0; null is refused
};
constexpr auto json_fields(json::Tag<YfMeta>) {
  return json::record<YfMeta>("YfMeta", json::field("symbol", &YfMeta::symbol),
                              json::field("regularMarketPrice", &YfMeta::regular_market_price),
                              json::field("currency", &YfMeta::currency),
                              json::field("exchangeName", &YfMeta::exchange_name),
                              json::defaulted("regularMarketChangePercent", &YfMeta::regular_market_change_percent));
}

struct YfResult {
  YfMeta meta;
};
constexpr auto json_fields(json::Tag<YfResult>) {
  return json::record<YfResult>("YfResult", json::field("meta", &YfResult::meta));
}

// The chart body: results, or the service's error kept whole, or neither.
struct YfChartRoot {
  std::optional<std::vector<YfResult>> result;
  std::optional<json::Value> error;
};
constexpr auto json_fields(json::Tag<YfChartRoot>) {
  return json::record<YfChartRoot>("YfChartRoot", json::field("result", &YfChartRoot::result),
                                   json::field("error", &YfChartRoot::error));
}

struct YfChart {
  YfChartRoot chart;
};
constexpr auto json_fields(json::Tag<YfChart>) {
  return json::record<YfChart>("YfChart", json::field("chart", &YfChart::chart));
}

Result<IpResp> deserialize_ip_resp(std::string_view body);
Result<GeoResp> deserialize_geo_resp(std::string_view body);
Result<OmResp> deserialize_om_resp(std::string_view body);
Result<FrankfurterResp> deserialize_frankfurter_resp(std::string_view body);
Result<YfChart> deserialize_yf_chart_root(std::string_view body);

}  // namespace kestro::data_router
