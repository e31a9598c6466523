// The one door through which every document's text enters the system: the
// content test, the choice of reader, the plain-text and generic readers,
// and the size bound on what any reader hands back.
//
// Synchronous; runs on the calling thread and touches no database. Every
// failure is one line of text meant for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "extractor/extracted_text.h"
#include "extractor_formats/document_file.h"

namespace kestro::extractor {

inline constexpr std::string_view kOfficePasswordProtected = "This Office file is password-protected";
// What a reader that ran out of memory answers.
inline constexpr std::string_view kTooLargeForMemory = "The file is too large to read into memory";

// A document file given by its path (as the caller wrote it: failure texts
// quote it unless told not to). PDFs are read from the open file on demand;
// every other kind is read whole, within the bound of document_file.h.
struct DocumentPath {
  std::string path;
  PathInErrors path_in_errors = PathInErrors::kQuoted;
};

// The complete document in memory, or a file.
using ExtractSource = std::variant<std::string_view, DocumentPath>;

// The document's text. `kind` is the caller's guess (a document kind or a
// lower-cased file extension); a kind the content shows wins over it. `cap`
// bounds the text of the readers that honour one (PDF). Every reader's text
// is cut at kMaxTextBytes (truncated set).
Result<ExtractedText> extract_text(std::string_view kind, const ExtractSource& source, std::uint64_t cap);

// "No text extractor for .{kind} files".
std::string no_text_extractor_text(std::string_view kind);

}  // namespace kestro::extractor
