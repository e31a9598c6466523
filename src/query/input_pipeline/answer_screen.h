// The two screens over a model's final answer: reasoning blocks are cut out,
// and signs of personal data are reported in the log (the answer itself is
// left as it is). Pure apart from the log; any thread; neither fails.
#pragma once

#include <string>
#include <string_view>

namespace kestro::query {

inline constexpr std::string_view kInputPipelineLogTarget = "kestro_desktop::input_pipeline";

// The answer without its "<think>…</think>" blocks (exact, case-sensitive
// tags): whole blocks go first; then everything from the first opening tag
// still left, which removes an unclosed block and whatever follows a stray
// closing tag; last the Unicode white space at either end.
std::string strip_reasoning_blocks(std::string_view answer);

// One WARN record per personal-data pattern found in the lower-cased answer,
// carrying the trace id and the pattern's label but never the answer's text.
void scan_output_for_pii(std::string_view screened_answer, std::string_view trace_id);

}  // namespace kestro::query
