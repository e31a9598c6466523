/*
 * Answers simple unit questions by matching phrases against two ordered rule tables. The question
 * is lower-cased, stripped of question marks and lead-in words, and then tried against the
 * temperature rules and after them the linear ones. Both kinds of rule share find_conversion,
 * which wants a number, a source phrase and a target phrase in that order. The first rule that
 * matches writes the answer, so the position of a rule in its table is part of its meaning.
 */
#include "query/input_pipeline/unit_conversions.h"

#include <cmath>
#include <initializer_list>
#include <vector>

#include <fmt/core.h>

#include "query/input_pipeline/question_text.h"
#include "text/number_text.h"

namespace kestro::query {
namespace {

// A blank at either end of a phrase belongs to it: "f " needs a blank after
// the f, " k" one before the k.
struct TemperatureRule {
  std::vector<std::string_view> sources;
  std::vector<std::string_view> targets;
  double (*formula)(double);
  std::string_view label;
};

struct LinearRule {
  std::vector<std::string_view> sources;
  std::vector<std::string_view> targets;
  double factor;
  std::string_view label;
};

// Built on first use and kept for the life of the program. The rules are tried from the top, so a
// text naming both Celsius and kelvin as targets after a Fahrenheit number gets the Celsius
// answer.
const std::vector<TemperatureRule>& temperature_rules() {
  static const std::vector<TemperatureRule> rules = {
      {{"°f", "f ", "fahrenheit"},
       {"°c", "celsius", " c", "centigrade"},
       [](double x) { return (x - 32) * 5 / 9; },
       "°C"},
      {{"°c", "celsius", "centigrade"}, {"°f", "fahrenheit", " f"}, [](double x) { return x * 9 / 5 + 32; }, "°F"},
      {{"°c", "celsius", "centigrade"}, {"kelvin", " k"}, [](double x) { return x + 273.15; }, "K"},
      {{"kelvin", " k"}, {"°c", "celsius"}, [](double x) { return x - 273.15; }, "°C"},
      {{"°f", "fahrenheit"}, {"kelvin", " k"}, [](double x) { return (x - 32) * 5 / 9 + 273.15; }, "K"},
  };
  return rules;
}

// Short sources can sit inside longer words, as "meter" does in "centimeter". The number test
// keeps them apart: in "10 centimeters to feet" the text before "meter" is "10 centi", which is no
// number, so the metre rule does not apply.
const std::vector<LinearRule>& linear_rules() {
  static const std::vector<LinearRule> rules = {
      // length
      {{"km", "kilometer", "kilometre"}, {"mile", "mi "}, 0.621371, "miles"},
      {{"mile", " mi "}, {"km", "kilometer", "kilometre"}, 1.609344, "km"},
      {{"meter", "metre", " m "}, {"feet", "foot", " ft"}, 3.28084, "feet"},
      {{"feet", "foot", " ft"}, {"meter", "metre"}, 0.3048, "metres"},
      {{"inch", " in "}, {"centimeter", "centimetre", "cm"}, 2.54, "cm"},
      {{"cm", "centimeter", "centimetre"}, {"inch", " in "}, 0.393701, "inches"},
      // weight
      {{"kg", "kilogram"}, {"lb", "lbs", "pound"}, 2.20462, "lbs"},
      {{"lb", "lbs", "pound"}, {"kg", "kilogram"}, 0.453592, "kg"},
      {{"gram", " g "}, {"ounce", " oz "}, 0.035274, "oz"},
      {{"ounce", " oz "}, {"gram", " g "}, 28.3495, "grams"},
      {{"tonne", "metric ton"}, {"lb", "lbs", "pound"}, 2204.62, "lbs"},
      {{"tonne", "metric ton"}, {"kg", "kilogram"}, 1000, "kg"},
      // speed
      {{"km/h", "kph", "kmh"}, {"mph", "miles per hour"}, 0.621371, "mph"},
      {{"mph", "miles per hour"}, {"km/h", "kph", "kmh"}, 1.609344, "km/h"},
      {{"knot", "kn "}, {"km/h", "kph"}, 1.852, "km/h"},
      {{"knot", "kn "}, {"mph"}, 1.15078, "mph"},
  };
  return rules;
}

// The source is the phrase from the rule, not a piece of the question, so it is valid as long as
// the rule's phrases are.
struct Match {
  double number;
  std::string_view source;
};

// The first source phrase with a number before its first occurrence and a
// target phrase somewhere after it.
std::optional<Match> find_conversion(std::string_view text, std::span<const std::string_view> sources,
                                     std::span<const std::string_view> targets) {
  for (const std::string_view source : sources) {
    // Only the first occurrence of a source is tried, and everything before it must read as one
    // number. In "100 f to c" the source "f " is found at index 4, "100 " gives 100, and the
    // remaining "to c" holds the target " c".
    const std::size_t at = text.find(source);
    if (at == std::string_view::npos) continue;
    const auto number = parse_typed_number(text.substr(0, at));
    if (!number) continue;
    const std::string_view after = text.substr(at + source.size());
    for (const std::string_view target : targets) {
      if (after.find(target) != std::string_view::npos) return Match{*number, source};
    }
  }
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view phrase) {
  while (phrase.starts_with(' ')) phrase.remove_prefix(1);
  while (phrase.ends_with(' ')) phrase.remove_suffix(1);
  return phrase;
}

// A result less than 0.005 away from its whole part (the value with its
// fraction dropped) is written as that whole part, so 3.004 reads 3 while
// 2.996 keeps its decimals.
std::string write_result(double value, int decimals, bool trim_zeros) {
  const double whole = std::trunc(value);
  // Adding 0.0 turns a negative zero into a plain one: a result of -0.001 truncates to -0.0 and
  // would otherwise carry its sign into the text.
  if (std::fabs(value - whole) < 0.005) return text::write_plain_number(whole + 0.0);
  return trim_zeros ? text::write_trimmed_number(value, decimals) : text::write_fixed_number(value, decimals);
}

}  // namespace

// For "10 km to miles" the match is 10 and "km", and 10 × 0.621371 = 6.21371 goes to write_result
// with four decimals. Blanks that belong to the source phrase are trimmed before it is shown.
std::optional<std::string> convert_linear_units(std::string_view conversion_text,
                                                std::span<const std::string_view> sources,
                                                std::span<const std::string_view> targets, double factor,
                                                std::string_view label) {
  const auto match = find_conversion(conversion_text, sources, targets);
  if (!match) return std::nullopt;
  return fmt::format("{} {} = **{} {}**.", text::write_plain_number(match->number), trim_blanks(match->source),
                     write_result(match->number * factor, 4, true), label);
}

std::optional<std::string> convert_units(std::string_view normalised_question) {
  return convert_small_talk_units(small_talk_text(normalised_question));
}

std::optional<std::string> convert_small_talk_units(std::string_view small_talk) {
  std::string_view text = prepared_text(small_talk);
  // One pass in this order, each prefix removed as often as it repeats. "convert what is 5 km to
  // miles" therefore shrinks to "5 km to miles", while "what is convert 5 km to miles" keeps its
  // "convert " and finds no number.
  for (const std::string_view prefix : {"convert ", "what is ", "how many "}) {
    text = strip_repeated_prefix(text, prefix);
  }
  text = trim_text(text);

  for (const TemperatureRule& rule : temperature_rules()) {
    const auto match = find_conversion(text, rule.sources, rule.targets);
    if (!match) continue;
    return fmt::format("{}{} = **{}{}**.", text::write_plain_number(match->number), trim_blanks(match->source),
                       write_result(rule.formula(match->number), 2, false), rule.label);
  }
  for (const LinearRule& rule : linear_rules()) {
    if (auto answer = convert_linear_units(text, rule.sources, rule.targets, rule.factor, rule.label)) {
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace kestro::query
