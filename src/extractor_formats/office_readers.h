// The readers of word-processing, workbook and presentation files: Office
// Open XML (DOCX, XLSX, PPTX), BIFF workbooks (XLS), OpenDocument text,
// presentations and spreadsheets, and EPUB books.
//
// Each takes the whole file and gives its text or one line for the user.
// Synchronous, any thread, no shared state; a damaged part, sheet, slide or
// chapter loses only that piece. No reader hands back more than the
// extraction layer's size bound: what was read before it stays, marked
// truncated.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "extractor/extracted_text.h"

namespace kestro::extractor {

// Paragraphs on lines of their own, table cells ended by "\t", rows by "\n".
Result<ExtractedText> read_docx_text(std::string_view bytes);

// XLSX (also when named .xls) or else BIFF: "=== {sheet} ===" and the rows.
Result<ExtractedText> read_workbook_text(std::string_view bytes);

// The slides in presentation order, each a page, speaker notes after it.
Result<ExtractedText> read_pptx_text(std::string_view bytes);

// OpenDocument text and presentations (each draw:page a page).
Result<ExtractedText> read_odf_text(std::string_view bytes);

// OpenDocument spreadsheets: "=== {sheet} ===" and the rows, at most
// `text_limit` bytes of them.
Result<ExtractedText> read_ods(std::string_view bytes, std::size_t text_limit = kMaxTextBytes);

// The chapters of the spine, in reading order.
Result<ExtractedText> read_epub(std::string_view bytes);

}  // namespace kestro::extractor
