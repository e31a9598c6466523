/*
 * Fetches the chart reply for one symbol and words it as a sentence. fetch_quote sends the
 * request; its callback decodes the body and passes it to quote_text, which does no I/O. A failure
 * at one step goes to `done` as the error and skips the steps after it.
 */
#include "data_router/market_quote.h"

#include <chrono>

#include <fmt/core.h>

#include "data_router/live_query.h"
#include "data_router/live_services.h"
#include "net/http_client.h"
#include "text/number_text.h"

namespace kestro::data_router {

Result<std::string> quote_text(const YfChart& reply, std::string_view requested_symbol) {
  const YfChartRoot& chart = reply.chart;
  // Checked before the result, since an error reply can carry a null result and would otherwise be
  // worded as "no data".
  if (chart.error) return fail(fmt::format("Yahoo Finance error: {}", chart.error->dump()));
  if (!chart.result || chart.result->empty()) return fail(fmt::format("no data for {}", requested_symbol));
  const YfMeta& meta = chart.result->front().meta;
  if (!meta.regular_market_price) return fail(fmt::format("no price for {}", requested_symbol));
  const std::string_view display = market_display_name(meta.symbol);
  const double change = meta.regular_market_change_percent;
  // Taken from the unrounded change, with zero counted as up. A negative number brings its own
  // minus sign, so only the other case adds a "+": -1.2 gives "▼ -1.20%".
  const bool down = change < 0;
  return fmt::format("{} is currently {} {}{} {} {}{}% today.", display.empty() ? meta.symbol : display,
                     text::write_fixed_number(*meta.regular_market_price, 2), meta.currency.value_or("USD"),
                     market_unit_suffix(meta.symbol), down ? "\u25BC" : "\u25B2", down ? "" : "+",
                     text::write_fixed_number(change, 2));
}

void fetch_quote(net::HttpClient& client, std::string_view chart_base, std::string_view symbol,
                 std::function<void(Result<std::string>)> done) {
  net::HttpRequest request = live_request(fmt::format("{}/v8/finance/chart/{}", chart_base, symbol));
  request.headers.emplace_back("User-Agent", "Mozilla/5.0");
  client.send(std::move(request),
              [symbol = std::string(symbol), done = std::move(done)](Result<net::HttpResponse> response) {
                if (!response) return done(fail(std::move(response).error()));
                auto chart = deserialize_yf_chart_root(response->body);
                if (!chart) return done(fail(std::move(chart).error()));
                done(quote_text(*chart, symbol));
              });
}

}  // namespace kestro::data_router
