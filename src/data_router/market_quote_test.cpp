/*
 * Checks decoding and wording together, from a JSON body to the final sentence, without a network.
 * One table drives the test: quote_of flattens each outcome into a string, so answers and errors
 * are compared in the same way. A prefix tells a decoding failure from one reported by quote_text.
 */
#include "data_router/market_quote.h"

#include <gtest/gtest.h>

namespace kestro::data_router {
namespace {

std::string quote_of(std::string_view body, std::string_view requested) {
  auto chart = deserialize_yf_chart_root(body);
  if (!chart) return "decode: " + chart.error().message;
  auto answer = quote_text(*chart, requested);
  return answer ? *answer : "error: " + answer.error().message;
}

// Wraps a meta object as the single result of a reply with a null error, the shape that gets past
// quote_text's first two checks.
std::string meta_reply(std::string_view meta) {
  return R"({"chart":{"result":[{"meta":)" + std::string(meta) + R"(}],"error":null}})";
}

TEST(MarketQuote, QuoteTable) {
  struct Case {
    std::string body;
    std::string_view requested;
    std::string_view expected;
  };
  // Two cases pin the rounding. 78.125 is exact in binary, so the tie goes to the even digit and
  // gives 78.12; 1.005 is stored slightly below its decimal value and gives 1.00. In the last case
  // the array is read as the fields of the struct in order, so an empty one fails for having 0
  // elements instead of 2.
  const Case cases[] = {
      {meta_reply(
           R"({"symbol":"GC=F","currency":"USD","regularMarketPrice":2345.6,"regularMarketChangePercent":0.45})"),
       "GC=F", "Gold is currently 2345.60 USD per troy oz \u25B2 +0.45% today."},
      {meta_reply(R"({"symbol":"BTC-USD","currency":"USD","regularMarketPrice":64321.55,)"
                  R"("regularMarketChangePercent":-1.2})"),
       "BTC-USD", "BTC-USD is currently 64321.55 USD \u25BC -1.20% today."},
      // No change given: zero, shown rising.
      {meta_reply(R"({"symbol":"SPY","currency":"USD","regularMarketPrice":512.34})"), "SPY",
       "S&P 500 ETF (SPY) is currently 512.34 USD \u25B2 +0.00% today."},
      // No currency: USD. A change that rounds to zero keeps its fall.
      {meta_reply(R"({"symbol":"AAPL","regularMarketPrice":195.5,"regularMarketChangePercent":-0.004})"), "AAPL",
       "AAPL is currently 195.50 USD \u25BC -0.00% today."},
      // Named and given a unit by the reply's symbol, not the request's.
      {meta_reply(R"({"symbol":"CL=F","currency":"USD","regularMarketPrice":78.125,"regularMarketChangePercent":0})"),
       "GC=F", "Crude Oil (WTI) is currently 78.12 USD per barrel \u25B2 +0.00% today."},
      {meta_reply(
           R"({"symbol":"7203.T","currency":"JPY","regularMarketPrice":2900,"regularMarketChangePercent":1.005})"),
       "7203.T", "7203.T is currently 2900.00 JPY \u25B2 +1.00% today."},
      {R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})",
       "AAPL",
       R"(error: Yahoo Finance error: {"code":"Not Found","description":"No data found, symbol may be delisted"})"},
      {R"({"chart":{"result":[],"error":null}})", "AAPL", "error: no data for AAPL"},
      {R"({"chart":{}})", "AAPL", "error: no data for AAPL"},
      {meta_reply(R"({"symbol":"AAPL","currency":"USD"})"), "AAPL", "error: no price for AAPL"},
      {R"({"chart":[]})", "AAPL",
       "decode: invalid length 0, expected struct YfChartRoot with 2 elements at line 1 column 11"},
  };
  // The cases have no names, so a mismatch prints the body to show which one failed.
  for (const Case& c : cases) EXPECT_EQ(quote_of(c.body, c.requested), c.expected) << c.body;
}

}  // namespace
}  // namespace kestro::data_router
