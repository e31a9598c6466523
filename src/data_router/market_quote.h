// Market quotes from the Yahoo Finance chart API: crypto-currencies as their
// US-dollar pairs ("BTC-USD"), shares and funds by ticker ("AAPL", "SPY"),
// commodities by futures symbol ("GC=F"), each worded as a one-line answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "data_router/live_data_replies.h"

namespace kestro::net {
class HttpClient;
}

namespace kestro::data_router {

// "Gold is currently 2345.60 USD per troy oz ▲ +0.45% today.": named and
// given a unit by the reply's own symbol. Fails with "Yahoo Finance error:
// {error as compact JSON}", "no data for {symbol}" or "no price for
// {symbol}" (the requested symbol).
Result<std::string> quote_text(const YfChart& reply, std::string_view requested_symbol);

// GETs `{chart_base}/v8/finance/chart/{symbol}` (the symbol as it is, not
// encoded) within 4 seconds and words the reply. `done` runs once, on the
// client's network thread, with the answer or the client's, the decoder's
// or quote_text's error. Nothing is retried.
void fetch_quote(net::HttpClient& client, std::string_view chart_base, std::string_view symbol,
                 std::function<void(Result<std::string>)> done);

}  // namespace kestro::data_router
