#include "query/input_pipeline/answer_screen.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Patterns as written (compared after lower-casing them), with their labels.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPiiPatterns = {{
    {"@", "possible email address"},
    {"SSN", "possible SSN reference"},
    {"passport", "possible passport reference"},
    {"credit card", "possible credit card reference"},
    {"cvv", "possible CVV reference"},
}};

}  // namespace

std::string strip_reasoning_blocks(std::string_view answer) {
  std::string text(answer);
  // No complete tag lies before a removed block's start, so after a removal
  // only a tag formed across the join can come before the next ones.
  std::size_t search_from = 0;
  while (true) {
    const std::size_t open = text.find(kOpenTag, search_from);
    const std::size_t close = text.find(kCloseTag, search_from);
    if (open == std::string::npos || close == std::string::npos) break;
    const std::size_t end = close + kCloseTag.size();
    if (open >= end) break;  // a stray closing tag comes first
    text.erase(open, end - open);
    search_from = open >= kCloseTag.size() ? open - kCloseTag.size() : 0;
  }
  const std::size_t left = text.find(kOpenTag);
  if (left != std::string::npos) text.erase(left);
  return std::string(text::trim_white_space(text));
}

void scan_output_for_pii(std::string_view screened_answer, std::string_view trace_id) {
  const std::string lowered = text::to_lower(screened_answer);
  for (const auto& [pattern, label] : kPiiPatterns) {
    if (lowered.find(text::to_lower(pattern)) == std::string::npos) continue;
    log::warn(kInputPipelineLogTarget,
              "[output-pipeline] PII pattern detected in LLM output — review recommended "
              "trace_id={} pii_type=\"{}\"",
              trace_id, label);
  }
}

}  // namespace kestro::query
