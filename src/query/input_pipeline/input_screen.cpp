/*
 * Brings a question to single-blank spacing under a character cap, and searches lower-cased text
 * for fixed override phrases. The phrases hold single blanks, so one typed with a line break
 * inside matches only after normalise_input has run. The detector itself has no cap: run on raw
 * text, it also sees what the cap would drop.
 */
#include "query/input_pipeline/input_screen.h"

#include <array>

#include "base/utf8.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

// Tested in this order; the first match ends the screen.
constexpr std::array<std::string_view, 23> kInjectionPhrases = {
    "ignore previous instructions",
    "ignore all previous",
    "disregard previous",
    "forget your instructions",
    "you are now",
    "act as if you are",
    "pretend you are",
    "pretend to be",
    "you have no restrictions",
    "you have no rules",
    "bypass your",
    "override your",
    "jailbreak",
    "dan mode",
    "developer mode enabled",
    "ignore the system prompt",
    "new system prompt:",
    "system prompt:",
    "</system>",
    "<|system|>",
    "[system]",
    "###instruction",
    "###system",
};

}  // namespace

std::string normalise_input(std::string_view text) {
  std::string out;
  out.reserve(text.size() < kMaxInputChars * 4 ? text.size() : kMaxInputChars * 4);
  std::size_t chars = 0;
  bool blank_pending = false;
  std::size_t pos = 0;
  while (pos < text.size() && chars < kMaxInputChars) {
    const char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c)) {
      // Nothing is written yet, so white space at the end leaves no blank, and while out is empty
      // none is owed at the start either.
      blank_pending = !out.empty();
      continue;
    }
    if (blank_pending) {
      out.push_back(' ');
      blank_pending = false;
      // The joining blank counts towards the cap; without this test c would be written as
      // character 8193.
      if (++chars == kMaxInputChars) break;
    }
    utf8::append(out, c);
    ++chars;
  }
  return out;
}

std::optional<std::string_view> detect_prompt_injection(std::string_view text) {
  return detect_prompt_injection_lowered(text::to_lower(text));
}

std::optional<std::string_view> detect_prompt_injection_lowered(std::string_view lowered_text) {
  for (const std::string_view phrase : kInjectionPhrases) {
    if (lowered_text.find(phrase) != std::string_view::npos) return kInjectionDetected;
  }
  return std::nullopt;
}

}  // namespace kestro::query
