// Direct answers without a model: small talk, a greeting prefix, one
// arithmetic operation, percentages, the date and time, and unit conversions,
// tried in that order after the injection screen. Pure apart from reading the
// clock and the local time zone; any thread; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace kestro::query {

// The model_used of both rows of a direct answer.
inline constexpr std::string_view kBypassLabel = "BYPASS";

// The direct answer to the corrected query (the question after normalisation
// and spelling correction), or nothing when it needs the model. The text is
// normalised again and screened first: a question holding an override phrase
// gets no direct answer. Dates and times are the clock's time in the local
// zone, written with English names whatever the locale.
std::optional<std::string> run_input_pipeline(std::string_view corrected_query, const Clock& clock);

// The same on forms of the corrected query made already: its normalised
// text lower-cased, and whether that text holds an override phrase.
struct ScreenedQuestion {
  std::string_view lowered;
  bool injection = false;
};
std::optional<std::string> run_input_pipeline(const ScreenedQuestion& question, const Clock& clock);

}  // namespace kestro::query
