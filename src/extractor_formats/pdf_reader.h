// The text of a PDF, read page by page by two independent readers: PDFium
// when its library is present, then the built-in object reader whenever
// PDFium is missing or gives nothing usable. Every way of failing ends in one
// of the fixed texts below.
//
// Synchronous, on the calling thread; PDFium's part runs under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extractor/extracted_text.h"
#include "extractor_formats/document_source.h"

namespace kestro::extractor {

namespace pdfium {
struct Api;
}

inline constexpr std::string_view kPdfPasswordProtected = "This PDF is password-protected";
inline constexpr std::string_view kPdfNoText = "PDF contains no extractable text (may be scanned/image-only PDF)";
inline constexpr std::string_view kPdfUnreadable = "Text in this PDF could not be read correctly";
inline constexpr std::string_view kPdfParseError = "PDF parse error: ";

// The text of the PDF in `source` (bytes, or an open file read on demand,
// never whole): each page's text followed by "\n", with page starts, cut at
// `cap` bytes on a character boundary after the page that passed it.
Result<ExtractedText> extract_pdf_text(const DocumentSource& source, std::uint64_t cap);

// What one reader made of the document: an accepted text, or its message.
struct PdfReading {
  std::optional<ExtractedText> text;
  std::string message;
};

// The first reader alone: nothing when PDFium could not open the document
// for a reason other than a password (the second reader's turn).
std::optional<PdfReading> read_pdf_with_pdfium(const pdfium::Api& api, const DocumentSource& source, std::uint64_t cap);

// The second reader alone. `repair_font_maps` false skips the repair of
// font maps whose CMap name lacks its slash (for tests).
PdfReading read_pdf_with_object_reader(const DocumentSource& source, std::uint64_t cap, bool repair_font_maps = true);

}  // namespace kestro::extractor
