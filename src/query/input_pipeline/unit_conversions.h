// Unit conversions answered without a model: five temperature rules and
// sixteen linear ones (length, weight, speed), tried in a fixed order on a
// question such as "convert 100 f to c". Pure; any thread; nothing fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro::query {

// The answer for a normalised question, or nothing when no rule applies.
std::optional<std::string> convert_units(std::string_view normalised_question);
// The same for the question's small-talk text (small_talk_text).
std::optional<std::string> convert_small_talk_units(std::string_view small_talk);

// One linear rule over a conversion text (the question lower-cased, without
// its trailing "?" and its "convert "/"what is "/"how many " prefixes): the
// first source phrase that has a number before it and one of the target
// phrases after it gives "{number} {source} = **{number × factor} {label}**.".
std::optional<std::string> convert_linear_units(std::string_view conversion_text,
                                                std::span<const std::string_view> sources,
                                                std::span<const std::string_view> targets, double factor,
                                                std::string_view label);

}  // namespace kestro::query
