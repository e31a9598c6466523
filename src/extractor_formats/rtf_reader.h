// Rich Text Format documents as plain text: one pass of a small byte state
// machine over the control words, groups and code pages, then the quality
// verdict.
//
// Pure; any thread. Damaged input (unbalanced braces, unknown control
// words, truncated escapes, unknown code pages) gives best-effort text.
#pragma once

#include <string_view>

#include "base/result.h"
#include "extractor/extracted_text.h"

namespace kestro::extractor {

// The document's text, or the verdict's failure ("RTF document contains no
// extractable text", or the unreadable-text failure).
Result<ExtractedText> read_rtf(std::string_view bytes);

// The text before the verdict, for tests and the fuzz target.
std::string rtf_to_text(std::string_view bytes);

}  // namespace kestro::extractor
