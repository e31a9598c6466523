// The acceptance step every reader finishes with: cheap statistics that
// tell readable text from the garbage a broken font map, a bad text layer or
// a faulty generator leaves behind.
//
// Pure apart from one log line per rejection; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "extractor/extracted_text.h"

namespace kestro::extractor {

struct TextQuality {
  std::uint64_t chars = 0;      // characters in all tokens (not white space)
  double junk_share = 0.0;      // junk characters / chars
  double unspaced_share = 0.0;  // letters of scripts written without spaces / letters
  double long_run_share = 0.0;  // characters in tokens of 31 or more / chars
  std::uint64_t words = 0;
  double top_word_share = 0.0;  // occurrences of the most frequent word / words
  friend bool operator==(const TextQuality&, const TextQuality&) = default;
};

inline constexpr std::string_view kJunkCharacters = "junk characters";
inline constexpr std::string_view kNoWordBreaks = "no word breaks";
inline constexpr std::string_view kOneWordRepeated = "one word repeated";
inline constexpr std::string_view kUnreadableText = "Text in this file could not be read correctly";

TextQuality measure_text_quality(std::string_view text);

// Nothing when the text is acceptable, else the reason.
std::optional<std::string_view> judge_text_quality(const TextQuality& quality);

// The measurements as the log shows them:
// TextQuality { chars: 1000, junk_share: 0.06, ... }.
std::string format_text_quality(const TextQuality& quality);

// The reader's result: the text unchanged with its page starts, or "{format}
// contains no extractable text" for a blank text, or kUnreadableText for one
// the verdict rejects (logged at info level with the measurements).
Result<ExtractedText> assess_text_quality(std::string text, std::vector<PageStart> page_starts,
                                          std::string_view format_name);

}  // namespace kestro::extractor
