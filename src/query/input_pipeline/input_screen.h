// The two text checks every chat question passes before anything else reads
// it: one canonical spacing with a hard length bound, and a screen for text
// that tries to override the assistant's instructions. Pure; any thread;
// neither fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::query {

// The longest normalised question, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxInputChars = 8192;

// What detect_prompt_injection answers for a screened text; never shown.
inline constexpr std::string_view kInjectionDetected = "INJECTION_DETECTED";
// The error a screened question gets.
inline constexpr std::string_view kInjectionRejectedText =
    "INJECTION_REJECTED: Input contains patterns that violate usage policy.";

// The pieces between runs of Unicode white space joined with one blank, then
// cut to the first kMaxInputChars characters (never inside one). Case,
// punctuation and control characters that are not white space stay as they
// are. An ill-formed UTF-8 sequence counts as one character and is written as
// U+FFFD, so the result is always well-formed.
std::string normalise_input(std::string_view text);

// kInjectionDetected when the fully lower-cased text holds one of the fixed
// override phrases as a plain substring (no word boundaries), else nothing.
std::optional<std::string_view> detect_prompt_injection(std::string_view text);
// The same for a text lower-cased already.
std::optional<std::string_view> detect_prompt_injection_lowered(std::string_view lowered_text);

}  // namespace kestro::query
