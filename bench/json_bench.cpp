// Reads two large replies many times with each reader and prints the best
// and median throughput in MB/s:
//   - a SearXNG reply of many results with the members SearXNG sends
//     (mostly text, most members read past), and
//   - an Open-Meteo forecast with long daily lists (mostly numbers).
// Each contender fills the same records. Usage: json_bench [seconds-per-case]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "core/web-search/web_search_replies.h"
#include "data_router/live_data_replies.h"

namespace {

using kestro::data_router::OmResp;
using kestro::web_search::SearxResponse;
using kestro::web_search::SearxResult;
using Clock = std::chrono::steady_clock;

// Builds the reply by plain concatenation, so `results` = 0 still gives a well-formed empty list.
// The content depends only on the index, which gives each contender the same bytes on every run.
std::string make_searx_reply(int results) {
  std::string s = R"({"query":"kestrel falcon","number_of_results":0,"results":[)";
  for (int i = 0; i < results; ++i) {
    // The comma goes before each entry except the first, so the list never ends in a trailing
    // comma, which strict JSON readers reject.
    if (i) s += ",";
    const std::string n = std::to_string(i);
    s += R"({"url":"https://www.example.org/articles/)" + n + R"(/kestrel-hunting",)";
    s += R"("title":"Kestrel \u2013 hunting behaviour, part )" + n + R"(",)";
    s += R"("content":"The common kestrel hovers at 10\u201320 m before it drops on \"small\" prey; )";
    s += R"(it takes voles, shrews and insects. Result number )" + n + R"(.",)";
    s += R"("engine":"duckduckgo","parsed_url":["https","www.example.org","/articles/)" + n +
         R"(/kestrel-hunting","","",""],"template":"default.html","engines":["duckduckgo","brave","mojeek"],)";
    // The first position cycles through 1 to 7. std::to_string writes six decimals, so the scores
    // run 3.000000, 1.500000, 1.000000 and so on downwards.
    s += R"("positions":[)" + std::to_string(i % 7 + 1) + R"(,2,5],"score":)" + std::to_string(3.0 / (i + 1)) +
         R"(,"category":"general","publishedDate":null,"thumbnail":null})";
  }
  s += R"(],"answers":[],"corrections":[],"infoboxes":[],"suggestions":["kestrel nest"],)"
       R"("unresponsive_engines":[["google","timeout"]]})";
  return s;
}

// Grows the five daily lists side by side, one entry per day in each, so that index i means the
// same day in every list. They are joined into one object at the end.
std::string make_forecast_reply(int days) {
  std::string time, codes, tmax, tmin, prob;
  for (int i = 0; i < days; ++i) {
    const char* sep = i ? "," : "";
    // Months and days are not zero-padded and do not follow the calendar: i = 0 gives "2026-1-1"
    // and i = 13 gives "2026-2-14". That is enough here because the readers below keep the time as
    // text.
    time += sep + std::string("\"2026-") + std::to_string(1 + i % 12) + "-" + std::to_string(1 + i % 28) + "\"";
    // The remainder keeps codes within 0 to 99, so they fit the std::uint8_t the readers store
    // them in.
    codes += sep + std::to_string((i * 7) % 100);
    // Cutting to five characters truncates the six-decimal text: i = 1 gives 10.370000 and then
    // "10.37". For the lows below, the minus sign takes one of the five, so -5.000000 becomes
    // "-5.00" while 3.190000 becomes "3.190".
    tmax += sep + std::to_string(10.0 + (i % 50) * 0.37).substr(0, 5);
    tmin += sep + std::to_string(-5.0 + (i % 40) * 0.21).substr(0, 5);
    // Every ninth day, starting with the first, is null, which makes each reader handle a missing
    // probability. The other days hold 0 to 100.
    prob += sep + (i % 9 == 0 ? std::string("null") : std::to_string(i % 101));
  }
  return R"({"latitude":52.52,"longitude":13.419998,"generationtime_ms":0.08,"utc_offset_seconds":3600,)"
         R"("timezone":"Europe/Berlin","current":{"time":"2026-12-16T23:45","interval":900,)"
         R"("temperature_2m":3.4,"relative_humidity_2m":87,"apparent_temperature":-0.6,"weather_code":3,)"
         R"("wind_speed_10m":14.2,"cloud_cover":100,"precipitation":0.0},"daily":{"time":[)" +
         time + R"(],"weather_code":[)" + codes + R"(],"temperature_2m_max":[)" + tmax + R"(],"temperature_2m_min":[)" +
         tmin + R"(],"precipitation_probability_max":[)" + prob + "]}}";
}

// ---- SearXNG reply into SearxResponse -------------------------------------

std::size_t ours_searx(const std::string& text) {
  auto r = kestro::web_search::deserialize_searx_response(text);
  // A failed parse ends the program, so a reader that gives up early can't show up as a fast one.
  if (!r) std::abort();
  return r->results.size();
}

// Builds the generic tree without filling records, and serves both replies. Its count need not
// match the other contenders', since run() compares a contender only with its own first call.
std::size_t ours_value(const std::string& text) {
  auto r = kestro::json::parse(text);
  if (!r) std::abort();
  return r->size();
}

// Parses the whole reply into a tree, including members nobody reads, then copies three strings
// per result. Malformed text or a missing title or url throws, and nothing here catches it.
std::size_t nlohmann_searx(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  SearxResponse out;
  for (const auto& e : j.at("results")) {
    SearxResult r;
    r.title = e.at("title").get<std::string>();
    r.url = e.at("url").get<std::string>();
    // find() lets a result lack its content, where at() would throw. A content that is present but
    // not a string still throws in get().
    if (auto c = e.find("content"); c != e.end()) r.content = c->get<std::string>();
    out.results.push_back(std::move(r));
  }
  return out.results.size();
}

std::size_t simdjson_ondemand_searx(const simdjson::padded_string& text) {
  // Static, so the parser's buffers survive between calls and later runs don't pay for allocating
  // them again. The function is therefore not reentrant.
  static simdjson::ondemand::parser parser;
  auto doc = parser.iterate(text);
  SearxResponse out;
  for (auto item : doc["results"]) {
    SearxResult r;
    // On-demand parsing moves forward through the text, so one pass that branches on the key works
    // for any member order. Values that no branch asks for are skipped without being converted.
    for (auto field : item.get_object()) {
      const std::string_view key = field.unescaped_key();
      if (key == "title") {
        // The view points into the parser's own string buffer, which the next iterate() reuses, so
        // it must not be kept beyond this call.
        r.title = std::string_view(field.value());
      } else if (key == "url") {
        r.url = std::string_view(field.value());
      } else if (key == "content") {
        r.content = std::string_view(field.value());
      }
    }
    out.results.push_back(std::move(r));
  }
  return out.results.size();
}

std::size_t simdjson_dom_searx(const simdjson::padded_string& text) {
  static simdjson::dom::parser parser;
  // Unlike the on-demand reader, this parses the whole document up front. The elements refer to
  // memory owned by the parser and stay valid only until its next parse.
  const simdjson::dom::element doc = parser.parse(text);
  SearxResponse out;
  for (simdjson::dom::element e : doc["results"]) {
    SearxResult r;
    r.title = std::string_view(e["title"]);
    r.url = std::string_view(e["url"]);
    std::string_view content;
    // get() returns an error code, zero on success. A missing or non-string content therefore
    // leaves the record's field at its default, while title and url above throw.
    if (!e["content"].get(content)) r.content = content;
    out.results.push_back(std::move(r));
  }
  return out.results.size();
}

// ---- Forecast into OmResp -------------------------------------------------

std::size_t ours_forecast(const std::string& text) {
  auto r = kestro::data_router::deserialize_om_resp(text);
  if (!r) std::abort();
  return r->daily.time.size();
}

std::size_t nlohmann_forecast(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  OmResp out;
  const auto& c = j.at("current");
  out.current.temperature_2m = c.at("temperature_2m").get<double>();
  out.current.weather_code = c.at("weather_code").get<std::uint8_t>();
  const auto& d = j.at("daily");
  for (const auto& v : d.at("time")) out.daily.time.push_back(v.get<std::string>());
  for (const auto& v : d.at("weather_code")) out.daily.weather_code.push_back(v.get<std::uint8_t>());
  for (const auto& v : d.at("temperature_2m_max")) out.daily.temperature_2m_max.push_back(v.get<double>());
  for (const auto& v : d.at("temperature_2m_min")) out.daily.temperature_2m_min.push_back(v.get<double>());
  for (const auto& v : d.at("precipitation_probability_max")) {
    // The explicit optional gives both branches of the conditional a common type. A null is stored
    // as an empty entry rather than dropped, so the list stays aligned with the days.
    out.daily.precipitation_probability_max.push_back(
        v.is_null() ? std::nullopt : std::optional<std::uint32_t>(v.get<std::uint32_t>()));
  }
  return out.daily.time.size();
}

std::size_t simdjson_ondemand_forecast(const simdjson::padded_string& text) {
  static simdjson::ondemand::parser parser;
  auto doc = parser.iterate(text);
  OmResp out;
  for (auto field : doc.get_object()) {
    const std::string_view key = field.unescaped_key();
    if (key == "current") {
      auto c = field.value().get_object();
      // The two lookups follow the order of the members in the text, so the second continues
      // forward from the first instead of wrapping round to search from the start of the object.
      out.current.temperature_2m = double(c["temperature_2m"]);
      out.current.weather_code = static_cast<std::uint8_t>(std::uint64_t(c["weather_code"]));
    } else if (key == "daily") {
      for (auto list : field.value().get_object()) {
        const std::string_view name = list.unescaped_key();
        auto values = list.value().get_array();
        if (name == "time") {
          for (auto v : values) out.daily.time.emplace_back(std::string_view(v));
        } else if (name == "weather_code") {
          // The number is read as 64-bit and then narrowed without a range check. This relies on
          // the generated codes staying below 100.
          for (auto v : values) out.daily.weather_code.push_back(static_cast<std::uint8_t>(std::uint64_t(v)));
        } else if (name == "temperature_2m_max") {
          for (auto v : values) out.daily.temperature_2m_max.push_back(double(v));
        } else if (name == "temperature_2m_min") {
          for (auto v : values) out.daily.temperature_2m_min.push_back(double(v));
        } else if (name == "precipitation_probability_max") {
          for (auto v : values) {
            // The null test comes before the conversion because converting a null to a number
            // would throw. Testing a value that is not null leaves it still readable.
            if (v.is_null()) {
              out.daily.precipitation_probability_max.emplace_back();
            } else {
              out.daily.precipitation_probability_max.emplace_back(static_cast<std::uint32_t>(std::uint64_t(v)));
            }
          }
        }
      }
    }
  }
  return out.daily.time.size();
}

std::size_t simdjson_dom_forecast(const simdjson::padded_string& text) {
  static simdjson::dom::parser parser;
  const simdjson::dom::element doc = parser.parse(text);
  OmResp out;
  out.current.temperature_2m = double(doc["current"]["temperature_2m"]);
  // Key lookup in the DOM scans the object's members, so the daily object is found once and reused
  // for the five lists.
  const simdjson::dom::element d = doc["daily"];
  for (simdjson::dom::element v : d["time"]) out.daily.time.emplace_back(std::string_view(v));
  for (simdjson::dom::element v : d["weather_code"]) {
    out.daily.weather_code.push_back(static_cast<std::uint8_t>(std::uint64_t(v)));
  }
  for (simdjson::dom::element v : d["temperature_2m_max"]) out.daily.temperature_2m_max.push_back(double(v));
  for (simdjson::dom::element v : d["temperature_2m_min"]) out.daily.temperature_2m_min.push_back(double(v));
  for (simdjson::dom::element v : d["precipitation_probability_max"]) {
    if (v.is_null()) {
      out.daily.precipitation_probability_max.emplace_back();
    } else {
      out.daily.precipitation_probability_max.emplace_back(static_cast<std::uint32_t>(std::uint64_t(v)));
    }
  }
  return out.daily.time.size();
}

// ---------------------------------------------------------------------------

void run(const char* name, std::size_t bytes, double seconds, const std::function<std::size_t()>& fn) {
  const std::size_t expected = fn();  // warm-up, and the count every run must give
  std::vector<double> rates;
  const auto stop = Clock::now() + std::chrono::duration<double>(seconds);
  // The deadline is checked only between runs, so the last run may pass it. At least five runs are
  // made even with a time of zero, so the median and best always have data.
  while (Clock::now() < stop || rates.size() < 5) {
    const auto t0 = Clock::now();
    // The timed call includes freeing the records and any tree, since they are destroyed before
    // the contender returns its count.
    if (fn() != expected) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Megabytes are 10^6 bytes: 8,000,000 bytes in 0.004 s gives 2000 MB/s.
    rates.push_back(static_cast<double>(bytes) / 1e6 / s);
  }
  // Ascending order puts the best rate last. The median is the element at size / 2: index 2 of 5
  // runs, or the upper of the two middle ones when the count is even.
  std::sort(rates.begin(), rates.end());
  std::printf("  %-32s best %8.1f MB/s   median %8.1f MB/s   (%zu runs)\n", name, rates.back(), rates[rates.size() / 2],
              rates.size());
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is not a number, which leaves just the minimum number of runs per
  // case.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

  const std::string searx = make_searx_reply(20000);
  // simdjson may read a little past the end of its input, so it needs a padded copy. The copy is
  // made here, outside the timed runs, and its rates are still computed from the unpadded size.
  const simdjson::padded_string searx_padded(searx);
  std::printf("SearXNG reply, %d results, %.1f MB (3 of 13 members read per result)\n", 20000,
              static_cast<double>(searx.size()) / 1e6);
  run("kestro::json records", searx.size(), seconds, [&] { return ours_searx(searx); });
  run("kestro::json Value tree", searx.size(), seconds, [&] { return ours_value(searx); });
  run("nlohmann::json parse + extract", searx.size(), seconds, [&] { return nlohmann_searx(searx); });
  run("simdjson on-demand", searx.size(), seconds, [&] { return simdjson_ondemand_searx(searx_padded); });
  run("simdjson DOM + extract", searx.size(), seconds, [&] { return simdjson_dom_searx(searx_padded); });

  const std::string forecast = make_forecast_reply(200000);
  const simdjson::padded_string forecast_padded(forecast);
  std::printf("Open-Meteo forecast, 200000 days, %.1f MB (mostly numbers)\n",
              static_cast<double>(forecast.size()) / 1e6);
  run("kestro::json records", forecast.size(), seconds, [&] { return ours_forecast(forecast); });
  run("kestro::json Value tree", forecast.size(), seconds, [&] { return ours_value(forecast); });
  run("nlohmann::json parse + extract", forecast.size(), seconds, [&] { return nlohmann_forecast(forecast); });
  run("simdjson on-demand", forecast.size(), seconds, [&] { return simdjson_ondemand_forecast(forecast_padded); });
  run("simdjson DOM + extract", forecast.size(), seconds, [&] { return simdjson_dom_forecast(forecast_padded); });
  return 0;
}
