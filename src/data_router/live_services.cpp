/*
 * Reads the addresses of the live-data services from the process environment at each call, without
 * caching them, and builds GET requests whose replies are capped in size.
 */
#include "data_router/live_services.h"

#include <cstdlib>
#include <string_view>

namespace kestro::data_router {
namespace {

std::string setting(const char* name, const char* fallback, bool base) {
  const char* value = std::getenv(name);
  std::string address = value != nullptr && *value != '\0' ? value : fallback;
  while (base && address.ends_with('/')) address.pop_back();
  return address;
}

}  // namespace

LiveServices live_services_from_environment() {
  return LiveServices{
      .ip_lookup_url = setting(kIpLookupUrlVar, kDefaultIpLookupUrl, false),
      .geocoding_url = setting(kGeocodingUrlVar, kDefaultGeocodingUrl, true),
      .forecast_url = setting(kForecastUrlVar, kDefaultForecastUrl, true),
      .exchange_rates_url = setting(kExchangeRatesUrlVar, kDefaultExchangeRatesUrl, true),
      .market_chart_url = setting(kMarketChartUrlVar, kDefaultMarketChartUrl, true),
  };
}

net::HttpRequest live_request(std::string url, Duration timeout) {
  net::HttpRequest request = net::get(std::move(url), timeout);
  request.max_body_bytes = kMaxLiveReplyBytes;
  return request;
}

}  // namespace kestro::data_router
