// The live-data router: answers a chat question about the date or time, a
// conversion, the public IP address, a market price, an exchange rate or the
// weather without a language model, from the clock, the conversion table or
// a public service (docs/live-data.md names the services and their
// settings).
//
// One call per question; nothing is shared between calls but the log. A
// networked case gets its own HTTP client; its requests run one after
// another under an overall limit, all on the runtime's scheduler (so tests
// drive them with a manual clock). Failures never reach the user: each is a
// warning under kLogTarget and no answer. No warning carries the question or
// any part of it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"

namespace kestro::data_router {

inline constexpr std::string_view kLogTarget = "kestro_desktop::data_router";

inline constexpr auto kLiveFetchLimit = std::chrono::seconds(5);
inline constexpr auto kWeatherFetchLimit = std::chrono::seconds(10);

using LiveAnswerDone = std::function<void(std::optional<std::string>)>;

// Classifies `question` and answers it. `web_enabled` is the web-search
// switch: when it is off only the date, time and conversions are answered,
// and nothing is sent. `done` runs once on a task thread of `runtime` with
// the answer or nothing (not at all once the runtime has stopped).
void route_live_data(Runtime& runtime, std::string_view question, bool web_enabled, LiveAnswerDone done);

}  // namespace kestro::data_router
