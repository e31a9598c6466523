// The answer texts of the live-data router: the date and time from the
// clock, conversions, and the words around the replies of the IP, exchange
// rate and forecast services. Every answer is user-facing Markdown. Numbers
// never depend on the process locale: fixed decimals round to nearest with
// exact ties to even, and a not-a-number prints as NaN. Pure but for
// date_time_text, which reads the clock and the C library's local zone; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "data_router/live_data_replies.h"
#include "data_router/live_query.h"

namespace kestro::data_router {

// "It is **HH:MM** (UTC+hh:mm)." for kTimeKind, "Today is Weekday, Month D
// YYYY." for kDateKind, both in one sentence for kDateTimeKind; local time
// by the zone's offset at the clock's present moment (times before 1970
// count as 1970-01-01 00:00 UTC).
std::string date_time_text(std::string_view kind, const Clock& clock);

// The name of a WMO weather code as the forecast service reports it;
// "Unknown" for a code without one.
std::string_view weather_code_text(std::uint8_t code);

// "5 kg = 11.0231 lbs": the amount in its shortest form, the value with four
// decimals.
std::string conversion_text(const Conversion& conversion);

std::string public_ip_text(const IpResp& reply);

// "1 USD = 0.9627 EUR (ECB rate, 2025-01-03)"; fails with "no rate for
// {to}" when the reply lacks the currency.
Result<std::string> exchange_rate_text(const FrankfurterResp& reply, std::string_view to);

// The current conditions under `label`, then up to three days of forecast
// when the reply has any.
std::string weather_text(std::string_view label, const OmResp& reply);

// Every byte other than A-Z, a-z, 0-9, '-', '.', '_' and '~' as "%XX".
std::string percent_encode(std::string_view text);

}  // namespace kestro::data_router
