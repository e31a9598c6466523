/*
 * Turns a chat question into a live answer. route_live_data classifies it, answers clock and
 * conversion questions at once and gives each networked one a LiveFetch, which holds the HTTP
 * client, the time limit and the callback. Reply callbacks decode the body, then either send the
 * next request or call finish. Answer, failure, time-out and runtime shutdown compete in
 * LiveFetch::end; the first to arrive wins and the rest are dropped. The callbacks hold shared
 * pointers to the fetch, which keep it alive while a request is pending.
 */
#include "data_router/live_router.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "base/log.h"
#include "data_router/live_answers.h"
#include "data_router/live_data_replies.h"
#include "data_router/live_query.h"
#include "data_router/live_services.h"
#include "data_router/market_quote.h"
#include "net/http_client.h"
#include "text/number_text.h"
#include "text/unicode.h"

namespace kestro::data_router {
namespace {

// The forecast's fixed query after the coordinates.
constexpr std::string_view kForecastQuery =
    "&current=temperature_2m,relative_humidity_2m,apparent_temperature,weather_code,wind_speed_10m,"
    "cloud_cover,precipitation&daily=weather_code,temperature_2m_max,temperature_2m_min,"
    "precipitation_probability_max&timezone=auto&forecast_days=3";

constexpr std::string_view kOwnLocationLabel = "your location";

// One networked answer: its client, its overall limit and its one ending
// (an answer, a failure or the time-out, whichever comes first).
class LiveFetch : public std::enable_shared_from_this<LiveFetch> {
 public:
  // `what` names the case in its warnings ("ip", "weather", ...).
  LiveFetch(Runtime& runtime, std::string_view what, LiveAnswerDone done)
      : runtime_(runtime), what_(what), done_(std::move(done)) {}

  // The object must already be owned by a shared_ptr, or shared_from_this throws. Client, shutdown
  // hook and timer are in place before the first step runs, so an ending caused by that step finds
  // both ids to undo. The hook holds only a weak reference and so does not prolong the fetch; the
  // timer holds a strong one.
  void start(Duration limit, const std::function<void(const std::shared_ptr<LiveFetch>&)>& first_step) {
    {
      std::lock_guard lock(mu_);
      client_ = std::make_shared<net::HttpClient>(net::HttpClientOptions{.scheduler = &runtime_.scheduler()});
    }
    auto self = shared_from_this();
    // A runtime that stops ends the fetch (and its client) with it, unanswered.
    const std::uint64_t hook = runtime_.shutdown_token().on_cancel([weak = weak_from_this()] {
      if (auto fetch = weak.lock()) fetch->end(nullptr);
    });
    const TimerId timer = runtime_.call_after(limit, [self] { self->time_out(); });
    {
      std::lock_guard lock(mu_);
      shutdown_hook_ = hook;
      timer_ = timer;
    }
    // Runs before start returns, which is what lets route_live_data pass lambdas that capture its
    // locals by reference.
    first_step(self);
  }

  // The client while the fetch runs; null once it has ended.
  std::shared_ptr<net::HttpClient> client() {
    std::lock_guard lock(mu_);
    return client_;
  }

  // Sends `request`; `next` gets the reply body or the failure, on the
  // client's network thread.
  void get(net::HttpRequest request, std::function<void(Result<std::string>)> next) {
    const auto client = this->client();
    // Once the fetch has ended, the request is dropped and next never runs; the outcome is already
    // settled.
    if (!client) return;
    client->send(std::move(request), [next = std::move(next)](Result<net::HttpResponse> response) {
      if (!response) return next(fail(std::move(response).error()));
      // Only the body is passed on. The HTTP status is not looked at, so a 500 with a decodable
      // body still gives an answer.
      next(std::move(response->body));
    });
  }

  void finish(Result<std::string> outcome) {
    TimerId timer = 0;
    // The ending is claimed before logging or delivering, so a reply that comes after the time-out
    // does neither.
    if (!end(&timer)) return;
    runtime_.cancel_timer(timer);
    if (!outcome) {
      log::warn(kLogTarget, "[data_router] {} fetch failed: {}", what_, outcome.error().message);
      return deliver(std::nullopt);
    }
    deliver(std::move(*outcome));
  }

 private:
  void time_out() {
    if (!end(nullptr)) return;
    log::warn(kLogTarget, "[data_router] {} fetch timed out", what_);
    deliver(std::nullopt);
  }

  // Claims the one ending; the client is closed away from the caller's
  // thread, which ends any request still running.
  bool end(TimerId* timer) {
    std::shared_ptr<net::HttpClient> client;
    std::uint64_t hook = 0;
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      ended_ = true;
      // Moving the pointer out makes client() return null from now on, which keeps a fetch of
      // several steps from sending its next request.
      client = std::move(client_);
      hook = shutdown_hook_;
      if (timer != nullptr) *timer = timer_;
    }
    runtime_.shutdown_token().forget(hook);
    // Refused once the runtime stops: the client then closes here.
    runtime_.post_blocking([client = std::move(client)]() mutable { client.reset(); });
    return true;
  }

  // Reached only by the one caller that won end, so done_ can be moved out without the lock.
  // Posting takes the callback off the thread that ended the fetch.
  void deliver(std::optional<std::string> answer) {
    runtime_.post([done = std::move(done_), answer = std::move(answer)] { done(answer); });
  }

  Runtime& runtime_;
  // A view, not a copy: route_live_data passes string literals, and a temporary string would
  // dangle here.
  const std::string_view what_;
  LiveAnswerDone done_;
  // Guards client_, shutdown_hook_, timer_ and ended_, which the starting thread, the network
  // thread, the timer and the shutdown hook can reach concurrently.
  std::mutex mu_;
  std::shared_ptr<net::HttpClient> client_;
  std::uint64_t shutdown_hook_ = 0;
  TimerId timer_ = 0;
  bool ended_ = false;
};

using Fetch = std::shared_ptr<LiveFetch>;

template <class T>
Result<T> decoded(Result<std::string> body, Result<T> (*decode)(std::string_view)) {
  if (!body) return fail(std::move(body).error());
  return decode(*body);
}

net::HttpRequest ip_lookup_request(const LiveServices& services) {
  net::HttpRequest request = live_request(services.ip_lookup_url);
  request.headers.emplace_back("Accept", "application/json");
  return request;
}

Result<double> coordinate(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return fail("cannot parse float from empty string");
  const auto value = text::parse_number(text);
  if (!value) return fail("invalid float literal");
  return *value;
}

// The last step of both weather paths, called from the callback of the request before it.
// Coordinates go out with four decimals: 40.71427 becomes 40.7143.
void fetch_forecast(const Fetch& fetch, const std::string& forecast_url, double latitude, double longitude,
                    std::string label) {
  const std::string url =
      fmt::format("{}/v1/forecast?latitude={}&longitude={}{}", forecast_url, text::write_fixed_number(latitude, 4),
                  text::write_fixed_number(longitude, 4), kForecastQuery);
  fetch->get(live_request(url, kForecastRequestTimeout), [fetch, label = std::move(label)](Result<std::string> body) {
    auto forecast = decoded(std::move(body), deserialize_om_resp);
    if (!forecast) return fetch->finish(fail(std::move(forecast).error()));
    fetch->finish(weather_text(label, *forecast));
  });
}

// Either path takes two requests in a row. Without a place the address lookup supplies the
// coordinates, otherwise the geocoding service does. The forecast address is copied into the
// callbacks because services is a local of route_live_data and may be gone when a reply arrives.
void fetch_weather(const Fetch& fetch, const LiveServices& services, const std::string& place) {
  if (place.empty()) {
    fetch->get(ip_lookup_request(services), [fetch, forecast_url = services.forecast_url](Result<std::string> body) {
      auto ip = decoded(std::move(body), deserialize_ip_resp);
      if (!ip) return fetch->finish(fail(std::move(ip).error()));
      // Both coordinates come in one string: "59.9127,10.7461" is cut at the first comma, and
      // coordinate trims blanks around either part.
      const std::size_t comma = ip->loc.find(',');
      if (comma == std::string::npos) return fetch->finish(fail("ipinfo returned no coordinates"));
      const auto latitude = coordinate(std::string_view(ip->loc).substr(0, comma));
      if (!latitude) return fetch->finish(fail(latitude.error()));
      const auto longitude = coordinate(std::string_view(ip->loc).substr(comma + 1));
      if (!longitude) return fetch->finish(fail(longitude.error()));
      fetch_forecast(fetch, forecast_url, *latitude, *longitude,
                     ip->city.empty() ? std::string(kOwnLocationLabel) : ip->city);
    });
    return;
  }
  // Encoding keeps blanks and reserved characters in the place from breaking the query: "New York"
  // becomes New%20York.
  const std::string url = fmt::format("{}/v1/search?name={}&count=1&language=en&format=json", services.geocoding_url,
                                      percent_encode(place));
  // The place is the user's own words: a warning gives its length only.
  fetch->get(live_request(url),
             [fetch, forecast_url = services.forecast_url, place_bytes = place.size()](Result<std::string> body) {
               auto geo = decoded(std::move(body), deserialize_geo_resp);
               if (!geo) return fetch->finish(fail(std::move(geo).error()));
               // Must come before front(), which is undefined on an empty list.
               if (geo->results.empty())
                 return fetch->finish(fail(fmt::format("no such place ({} bytes)", place_bytes)));
               const GeoHit& hit = geo->results.front();
               fetch_forecast(fetch, forecast_url, hit.latitude, hit.longitude,
                              hit.country.empty() ? hit.name : fmt::format("{}, {}", hit.name, hit.country));
             });
}

// Fx carries no amount, so "convert 100 usd to eur" is answered with the rate for one dollar.
void fetch_exchange_rate(const Fetch& fetch, const LiveServices& services, const Fx& fx) {
  const std::string url = fmt::format("{}/latest?from={}&to={}", services.exchange_rates_url, fx.from, fx.to);
  fetch->get(live_request(url), [fetch, to = fx.to](Result<std::string> body) {
    auto rates = decoded(std::move(body), deserialize_frankfurter_resp);
    if (!rates) return fetch->finish(fail(std::move(rates).error()));
    // A reply that decodes but lacks the wanted currency still ends as a failure here, when the
    // text is made.
    fetch->finish(exchange_rate_text(*rates, to));
  });
}

void fetch_public_ip(const Fetch& fetch, const LiveServices& services) {
  fetch->get(ip_lookup_request(services), [fetch](Result<std::string> body) {
    auto ip = decoded(std::move(body), deserialize_ip_resp);
    if (!ip) return fetch->finish(fail(std::move(ip).error()));
    fetch->finish(public_ip_text(*ip));
  });
}

// Takes the client itself instead of using get, since fetch_quote sends the request and hands back
// the finished answer or a failure. The client is null if the fetch has already ended, hence the
// check before the dereference.
void fetch_market_quote(const Fetch& fetch, const LiveServices& services, const std::string& symbol) {
  const auto client = fetch->client();
  if (!client) return;
  fetch_quote(*client, services.market_chart_url, symbol,
              [fetch](Result<std::string> answer) { fetch->finish(std::move(answer)); });
}

void answer_now(Runtime& runtime, std::optional<std::string> answer, LiveAnswerDone done) {
  runtime.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void start_fetch(Runtime& runtime, std::string_view what, Duration limit, LiveAnswerDone done,
                 const std::function<void(const Fetch&)>& first_step) {
  // No reference is kept here: the fetch lives on through those held by its timer and its request
  // callbacks.
  std::make_shared<LiveFetch>(runtime, what, std::move(done))->start(limit, first_step);
}

}  // namespace

void route_live_data(Runtime& runtime, std::string_view question, bool web_enabled, LiveAnswerDone done) {
  const LiveQuery query = classify_live_query(question);
  if (const auto* asked = std::get_if<DateTime>(&query)) {
    return answer_now(runtime, date_time_text(asked->kind, runtime.clock()), std::move(done));
  }
  if (const auto* conversion = std::get_if<Conversion>(&query)) {
    return answer_now(runtime, conversion_text(*conversion), std::move(done));
  }
  // Has to stay below the clock and conversion cases, which work with the switch off, and above
  // everything that reads the service settings or sends a request.
  if (std::holds_alternative<NoLiveData>(query) || !web_enabled) {
    return answer_now(runtime, std::nullopt, std::move(done));
  }
  const LiveServices services = live_services_from_environment();
  if (std::holds_alternative<PublicIp>(query)) {
    return start_fetch(runtime, "ip", kLiveFetchLimit, std::move(done),
                       [&](const Fetch& fetch) { fetch_public_ip(fetch, services); });
  }
  if (const auto* crypto = std::get_if<Crypto>(&query)) {
    return start_fetch(runtime, "crypto", kLiveFetchLimit, std::move(done),
                       [&](const Fetch& fetch) { fetch_market_quote(fetch, services, crypto->symbol); });
  }
  if (const auto* stock = std::get_if<Stock>(&query)) {
    return start_fetch(runtime, "stock/commodity", kLiveFetchLimit, std::move(done),
                       [&](const Fetch& fetch) { fetch_market_quote(fetch, services, stock->symbol); });
  }
  if (const auto* fx = std::get_if<Fx>(&query)) {
    return start_fetch(runtime, "fx", kLiveFetchLimit, std::move(done),
                       [&](const Fetch& fetch) { fetch_exchange_rate(fetch, services, *fx); });
  }
  // Each other alternative has returned by now. A new one added to LiveQuery without its own case
  // would get here and make std::get throw.
  const auto& weather = std::get<Weather>(query);
  // Weather gets ten seconds instead of five, as its two requests run one after the other.
  start_fetch(runtime, "weather", kWeatherFetchLimit, std::move(done),
              [&](const Fetch& fetch) { fetch_weather(fetch, services, weather.place); });
}

}  // namespace kestro::data_router
