/*
 * Drives route_live_data end to end against a local fake HTTP server. The fixture points each
 * service setting at a path of that server, runs the runtime on a manual clock and captures the
 * log. A test sets up replies, asks a question, then checks the answer, the exact request targets
 * and the warnings. Time-outs are reached by advancing the clock, and a gate holds a reply back
 * while a test acts on a request in flight.
 */
#include "data_router/live_router.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_file.h"
#include "data_router/live_services.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::data_router {
namespace {

using namespace std::chrono_literals;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::Gate;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;

// Spelled out again rather than shared with the router, so a change to the query there fails these
// tests until it is repeated here.
constexpr std::string_view kForecastQuery =
    "&current=temperature_2m,relative_humidity_2m,apparent_temperature,weather_code,wind_speed_10m,"
    "cloud_cover,precipitation&daily=weather_code,temperature_2m_max,temperature_2m_min,"
    "precipitation_probability_max&timezone=auto&forecast_days=3";

// The numbers exercise rounding. 21.25 °C is 70.25 °F, and these and 56.5 are exact ties that the
// expected text rounds to the even digit: 21.2, 70.2 and 56.
constexpr std::string_view kCurrent =
    R"("current":{"time":"2024-05-01T12:00","temperature_2m":21.25,"relative_humidity_2m":56.5,)"
    R"("apparent_temperature":20,"weather_code":3,"wind_speed_10m":12.04,"cloud_cover":75,"precipitation":0})";

// The current block for kCurrent under `label`.
std::string current_block(std::string_view label) {
  return "**Weather in " + std::string(label) +
         "** \u2014 Overcast\n"
         "\U0001F321 21.2°C (70.2°F), feels like 20.0°C\n"
         "\U0001F4A7 Humidity: 56% | \U0001F4A8 Wind: 12.0 km/h | \u2601 Cloud: 75%\n"
         "\U0001F327 Precip: 0.0 mm\n";
}

std::string forecast_reply(std::string_view daily) {
  return "{\"latitude\":40.71,\"longitude\":-74.0," + std::string(kCurrent) + ",\"daily\":" + std::string(daily) + "}";
}

std::string gold_reply(std::string_view meta) {
  return R"({"chart":{"result":[{"meta":)" + std::string(meta) + R"(,"timestamp":[1]}],"error":null}})";
}

class LiveRouterTest : public ::testing::Test {
 protected:
  // The answer, once the router gives one.
  std::future<std::optional<std::string>> ask(std::string_view question, bool web_enabled = true) {
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer. A second answer would make set_value throw.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    route_live_data(runtime_, question, web_enabled,
                    [promise](std::optional<std::string> text) { promise->set_value(std::move(text)); });
    return answer;
  }
  // Blocks without a limit, so it suits only questions that finish without the manual clock being
  // advanced.
  std::optional<std::string> answer(std::string_view question, bool web_enabled = true) {
    return ask(question, web_enabled).get();
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const log::Record& r : log_.sink().records()) {
      if (r.level == log::Level::kWarn && r.target == kLogTarget) out.push_back(r.message);
    }
    return out;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target);
    return out;
  }

  // Member order matters. The server comes first because the settings below take their addresses
  // from it, and the runtime comes last so that it is destroyed first, while clock, log and server
  // still exist.
  FakeHttpServer server_;
  ScopedEnv ip_{kIpLookupUrlVar, server_.url("/ip/json")};
  ScopedEnv geocoding_{kGeocodingUrlVar, server_.url("/geo")};
  // The trailing slash is deliberate input: the expected targets begin with "/fc/v1/forecast", so
  // it must not lead to a double slash.
  ScopedEnv forecast_{kForecastUrlVar, server_.url("/fc/")};
  ScopedEnv rates_{kExchangeRatesUrlVar, server_.url("/fx")};
  ScopedEnv chart_{kMarketChartUrlVar, server_.url("/yf")};
  // Keeps the expected time text independent of the machine's time zone.
  ScopedEnv zone_{"TZ", "UTC"};
  mutable log::CaptureScope log_;
  // Stands at the Unix epoch until a test advances it, which is why the date answer below is
  // Thursday, January 1 1970.
  ManualClock clock_{SystemTime{}};
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .scheduler = &clock_}};
};

TEST_F(LiveRouterTest, WithTheSwitchOffOnlyTheClockAndTheTableAnswerAndNothingIsSent) {
  EXPECT_EQ(answer("convert 1,000 g to oz", false), "1000 g = 35.2740 oz");
  EXPECT_EQ(answer("convert 100 celsius to fahrenheit", false), "100 °C = 212.0000 °F");
  EXPECT_EQ(answer("what time and what date is it?", false),
            "Today is Thursday, January 1 1970, and it is **00:00** (UTC+00:00).");
  EXPECT_EQ(answer("weather in Paris", false), std::nullopt);
  EXPECT_EQ(answer("what is my ip address", false), std::nullopt);
  EXPECT_EQ(answer("gold price", false), std::nullopt);
  EXPECT_EQ(answer("usd to eur", false), std::nullopt);
  // Asked with the switch on: an ordinary question gets no answer and sends nothing even then.
  EXPECT_EQ(answer("tell me a joke"), std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LiveRouterTest, WeatherForANamedPlace) {
  server_.route("GET", "/geo/v1/search",
                FakeResponse::json(R"({"results":[{"id":1,"name":"New York","country":"United States",)"
                                   R"("latitude":40.71427,"longitude":-74.00597}],"generationtime_ms":0.5})"));
  // Three dates, two codes, two minimums, a null probability.
  server_.route(
      "GET", "/fc/v1/forecast",
      FakeResponse::json(forecast_reply(R"({"time":["2024-05-01","2024-05-02","2024-05-03"],"weather_code":[61,95],)"
                                        R"("temperature_2m_max":[22.5,19.04,18],"temperature_2m_min":[11,9.96],)"
                                        R"("precipitation_probability_max":[80,null,10]})")));

  // The short arrays show up in the third day: with no third code it reads "Unknown", with no
  // third minimum "NaN". The null probability of the second day counts as 0%, and its minimum of
  // 9.96 rounds to 10.0.
  EXPECT_EQ(answer("what's the weather in New York, today?"),
            current_block("New York, United States") +
                "\n**3-day forecast:**\n"
                "\u2022 2024-05-01 \u2014 Slight rain | High 22.5°C / Low 11.0°C | Rain 80%\n"
                "\u2022 2024-05-02 \u2014 Thunderstorm | High 19.0°C / Low 10.0°C | Rain 0%\n"
                "\u2022 2024-05-03 \u2014 Unknown | High 18.0°C / Low NaN°C | Rain 10%\n");
  // The search carries the place without ", today", and the forecast carries the coordinates
  // rounded to four decimals: -74.00597 becomes -74.0060.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/geo/v1/search?name=New%20York&count=1&language=en&format=json",
                           "/fc/v1/forecast?latitude=40.7143&longitude=-74.0060" + std::string(kForecastQuery),
                       }));
  EXPECT_TRUE(warnings().empty());

  // A hit without a country is labelled by its name; no dates, no forecast lines.
  server_.route("GET", "/geo/v1/search",
                FakeResponse::json(R"({"results":[{"name":"Atlantis","latitude":1,"longitude":2}]})"));
  // The probability array is missing altogether here, and the reply must still decode.
  server_.route("GET", "/fc/v1/forecast",
                FakeResponse::json(forecast_reply(
                    R"({"time":[],"weather_code":[],"temperature_2m_max":[],"temperature_2m_min":[]})")));
  EXPECT_EQ(answer("weather in Atlantis"), current_block("Atlantis"));
}

TEST_F(LiveRouterTest, WeatherWhereTheUserIs) {
  // There is a region but no city, so the heading falls back to "your location". The blanks around
  // the coordinates must not reach the forecast request.
  server_.route(
      "GET", "/ip/json",
      FakeResponse::json(R"({"ip":"203.0.113.7","region":"Oslo","country":"NO","loc":" 59.9127 , 10.7461"})"));
  server_.route("GET", "/fc/v1/forecast",
                FakeResponse::json(forecast_reply(
                    R"({"time":[],"weather_code":[],"temperature_2m_max":[],"temperature_2m_min":[]})")));
  EXPECT_EQ(answer("will it rain"), current_block("your location"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/ip/json");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[1].target, "/fc/v1/forecast?latitude=59.9127&longitude=10.7461" + std::string(kForecastQuery));

  // Without coordinates there is no forecast request and no answer.
  server_.route("GET", "/ip/json", FakeResponse::json(R"({"ip":"203.0.113.7","city":"Oslo"})"));
  EXPECT_EQ(answer("is it cold outside"), std::nullopt);
  // The comma is there, but "north" is no number, so the fetch ends before the longitude is read.
  server_.route("GET", "/ip/json", FakeResponse::json(R"({"ip":"203.0.113.7","loc":"north,10.7"})"));
  EXPECT_EQ(answer("is it cold outside"), std::nullopt);
  // Two requests from the first question and one address lookup for each of the two failing ones;
  // a forecast request would raise the count.
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "[data_router] weather fetch failed: ipinfo returned no coordinates",
                            "[data_router] weather fetch failed: invalid float literal",
                        }));
}

// The single request gives up after 4 seconds, well before the 10 seconds that limit the whole
// weather fetch, so the warning must say "failed" and not "timed out" for the fetch.
TEST_F(LiveRouterTest, ASilentServiceFailsAtItsRequestTimeOutNotTheOverallLimit) {
  auto gate = std::make_shared<Gate>();
  FakeResponse held = FakeResponse::json(R"({"results":[]})");
  held.hold = gate;
  server_.route("GET", "/geo/v1/search", held);
  auto pending = ask("weather in Paris");
  // The clock may move only once the request is under way; otherwise its time-out would be counted
  // from a later moment.
  server_.wait_for_requests(1);
  clock_.advance(3999ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock_.advance(1ms);
  EXPECT_EQ(pending.get(), std::nullopt);
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("[data_router] weather fetch failed: request timed out", 0), 0u) << seen[0];
  gate->release();
  // The overall limit was cancelled with the fetch.
  clock_.advance(10s);
  // The clock is now 14 seconds on, past the overall limit. A timer still running would have added
  // a second warning.
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(LiveRouterTest, ARuntimeThatStopsEndsTheFetchInFlightUnanswered) {
  auto gate = std::make_shared<Gate>();
  FakeResponse held = FakeResponse::json(R"({"results":[]})");
  held.hold = gate;
  server_.route("GET", "/geo/v1/search", held);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  {
    // A runtime of its own, so that leaving the block stops it while the geocoding reply is still
    // held back.
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .scheduler = &clock_});
    route_live_data(runtime, "weather in Paris", true, [answered](std::optional<std::string>) { *answered = true; });
    server_.wait_for_requests(1);
  }
  gate->release();
  clock_.advance(20s);
  EXPECT_FALSE(*answered);
  // Shutdown ends the fetch without logging, unlike a failure or a time-out.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LiveRouterTest, AnUnknownPlaceIsLoggedByItsLengthOnly) {
  TempDir logs;
  // A real file sink, because the check concerns the text that ends up on disk.
  auto file = log::DailyFileSink::open(logs.path(), "kestro.log", clock_);
  ASSERT_TRUE(file) << file.error().message;
  auto previous = log::install(*file, log::Filter(log::Level::kTrace));
  // A reply without a "results" key counts as an empty list, not as a decoding failure.
  server_.route("GET", "/geo/v1/search", FakeResponse::json(R"({"generationtime_ms":0.2})"));
  const std::string canary = "Quxzylvania";
  EXPECT_EQ(answer("weather in " + canary + " tomorrow"), std::nullopt);
  // Flushing comes before the files are read, or the warning might not be in them yet.
  log::flush(5s);
  log::install(previous, log::Filter(log::Level::kTrace));

  EXPECT_EQ(server_.requests().at(0).target, "/geo/v1/search?name=" + canary + "&count=1&language=en&format=json");
  std::string logged;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
    if (entry.is_regular_file()) logged += kestro::testing::read_file(entry.path());
  }
  EXPECT_NE(logged.find("[data_router] weather fetch failed: no such place (11 bytes)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(canary), std::string::npos) << logged;
}

TEST_F(LiveRouterTest, ExchangeRatesAndThePublicAddress) {
  server_.route("GET", "/fx/latest",
                FakeResponse::json(R"({"amount":1.0,"base":"USD","date":"2025-01-03","rates":{"EUR":0.962712}})"));
  EXPECT_EQ(answer("convert 100 usd to eur"), "1 USD = 0.9627 EUR (ECB rate, 2025-01-03)");
  // The same reply is served again, and it holds a rate for EUR only, so the question about yen
  // fails.
  EXPECT_EQ(answer("how many yen for a euro"), std::nullopt);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/fx/latest?from=USD&to=EUR", "/fx/latest?from=EUR&to=JPY"}));

  server_.route("GET", "/ip/json",
                FakeResponse::json(R"({"ip":"203.0.113.7","city":"Oslo","region":"Oslo","country":"NO",)"
                                   R"("org":"AS2119 Telenor","loc":"59.9,10.7"})",
                                   500));  // the status is not read
  EXPECT_EQ(answer("what is my ip address"),
            "Your public IP address is **203.0.113.7**. Location: Oslo, Oslo, NO. ISP/Org: AS2119 Telenor.");
  // This fails because the body is not JSON; the 503 itself plays no part, just as the 500 above
  // did not prevent an answer.
  server_.route("GET", "/ip/json", FakeResponse::text("<html>busy</html>", 503));
  EXPECT_EQ(answer("show my ip"), std::nullopt);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "[data_router] fx fetch failed: no rate for JPY",
                            "[data_router] ip fetch failed: expected value at line 1 column 1",
                        }));
}

TEST_F(LiveRouterTest, MarketQuotes) {
  server_.route("GET", "/yf/v8/finance/chart/GC=F",
                FakeResponse::json(
                    gold_reply(R"({"symbol":"GC=F","currency":"USD","exchangeName":"CMX","regularMarketPrice":2345.6,)"
                               R"("regularMarketChangePercent":0.45})")));
  EXPECT_EQ(answer("gold price"), "Gold is currently 2345.60 USD per troy oz \u25B2 +0.45% today.");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/yf/v8/finance/chart/GC=F");
  std::vector<std::string> agents;
  // Collects every user-agent header instead of looking up one, so that a second one sent
  // alongside would be noticed.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "user-agent") agents.push_back(value);
  }
  EXPECT_EQ(agents, std::vector<std::string>{"Mozilla/5.0"});

  server_.route(
      "GET", "/yf/v8/finance/chart/AAPL",
      FakeResponse::json(R"({"chart":{"result":null,"error":{"code":"Not Found","description":"gone"}}})", 404));
  EXPECT_EQ(answer("how much is apple stock worth"), std::nullopt);
  // An empty result list is a different failure from the null result with an error object above,
  // and its warning names the symbol.
  server_.route("GET", "/yf/v8/finance/chart/BTC-USD", FakeResponse::json(R"({"chart":{"result":[]}})"));
  EXPECT_EQ(answer("price of bitcoin?"), std::nullopt);
  EXPECT_EQ(
      warnings(),
      (std::vector<std::string>{
          R"([data_router] stock/commodity fetch failed: Yahoo Finance error: {"code":"Not Found","description":"gone"})",
          "[data_router] crypto fetch failed: no data for BTC-USD",
      }));
}

TEST_F(LiveRouterTest, RefusedConnectionsAndOversizedRepliesFailQuietly) {
  // The padding alone is as long as the limit, so the JSON around it pushes the body over.
  server_.route("GET", "/yf/v8/finance/chart/NVDA",
                FakeResponse::json(gold_reply(R"({"symbol":"NVDA","regularMarketPrice":1,"pad":")" +
                                              std::string(kMaxLiveReplyBytes, 'x') + "\"}")));
  EXPECT_EQ(answer("nvidia share price"), std::nullopt);
  // Overrides the fixture's setting until the test ends. It takes effect because the router reads
  // the settings for each networked question.
  ScopedEnv nowhere(kExchangeRatesUrlVar, kestro::testing::refused_url());
  EXPECT_EQ(answer("usd to eur"), std::nullopt);
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("[data_router] stock/commodity fetch failed: reply body too long", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("[data_router] fx fetch failed: ", 0), 0u) << seen[1];
}

}  // namespace
}  // namespace kestro::data_router
