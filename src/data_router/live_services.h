// Where the live-data services live, and the requests made to them. Each
// address is an environment setting with the public service as its default
// (docs/live-data.md); tests point them at fakes on loopback ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/clock.h"
#include "net/http_client.h"

namespace kestro::data_router {

// The IP geolocation service's JSON endpoint (a whole address).
inline constexpr const char* kIpLookupUrlVar = "KESTRO_IP_LOOKUP_URL";
inline constexpr const char* kDefaultIpLookupUrl = "https://ipinfo.io/json";
// Base addresses; the paths and queries are fixed.
inline constexpr const char* kGeocodingUrlVar = "KESTRO_GEOCODING_URL";
inline constexpr const char* kDefaultGeocodingUrl = "https://geocoding-api.open-meteo.com";
inline constexpr const char* kForecastUrlVar = "KESTRO_FORECAST_URL";
inline constexpr const char* kDefaultForecastUrl = "https://api.open-meteo.com";
inline constexpr const char* kExchangeRatesUrlVar = "KESTRO_EXCHANGE_RATES_URL";
inline constexpr const char* kDefaultExchangeRatesUrl = "https://api.frankfurter.app";
inline constexpr const char* kMarketChartUrlVar = "KESTRO_MARKET_CHART_URL";
inline constexpr const char* kDefaultMarketChartUrl = "https://query1.finance.yahoo.com";

// Every request's own limit; the forecast has a little more.
inline constexpr auto kLiveRequestTimeout = std::chrono::seconds(4);
inline constexpr auto kForecastRequestTimeout = std::chrono::seconds(5);
// The replies are small JSON records; a longer body fails the request.
inline constexpr std::size_t kMaxLiveReplyBytes = 1 << 20;

struct LiveServices {
  std::string ip_lookup_url;
  std::string geocoding_url;
  std::string forecast_url;
  std::string exchange_rates_url;
  std::string market_chart_url;
};

// The settings as the environment gives them now; an unset or empty one is
// its default, a base address without a trailing "/".
LiveServices live_services_from_environment();

// A GET of `url` with the request time-out and the reply body limit.
net::HttpRequest live_request(std::string url, Duration timeout = kLiveRequestTimeout);

}  // namespace kestro::data_router
