// The built-in PDF reader's document-level steps on a PdfDocument: the
// password test, the repair of font maps whose CMap name lacks its slash,
// the page list and each page's text, interpreted from its content stream.
//
// How the page text is laid out (word spaces, line feeds) is described in
// docs/pdf-text.md. One thread per document at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "extractor/pdf_objects.h"

namespace kestro::extractor {

// Whether the trailer names an encryption dictionary that was not undone
// while opening (the file needs a password the reader does not have).
bool pdf_needs_password(const PdfDocument& document);

// Rewrites every font map (a font's ToUnicode stream) whose "/CMapName" is
// followed by a name without its leading slash: one "/" is inserted and the
// stream is stored back unfiltered. Returns how many maps were changed.
std::size_t repair_pdf_font_maps(PdfDocument& document);

// The number of pages in the page tree (listed once, on first use).
Result<std::size_t> pdf_page_count(PdfDocument& document);

// Whether the form XObjects of every page nest no deeper than the built-in
// reader follows (16) and no form can draw itself. PDFium follows such forms
// without a bound of its own, into exponential time and memory.
bool pdf_forms_nest_within_bound(PdfDocument& document);

// The most content (page content and form streams, inflated) the built-in
// reader interprets for one document: a few mebibytes of deflate data can
// inflate to gigabytes.
inline constexpr std::uint64_t kPdfContentInflateBudget = std::uint64_t{128} << 20;

// Whether the content streams of all pages together inflate to no more than
// kPdfContentInflateBudget (counted, not kept). PDFium inflates them whole,
// without a bound of its own.
bool pdf_content_inflates_within_budget(PdfDocument& document);

// Whether a page's content was cut at kPdfContentInflateBudget.
bool pdf_content_budget_spent(const PdfDocument& document);

// The text of the page at `index` (from 0): lines separated by "\n", no
// final line feed. Interpretation stops once the text is longer than
// `limit` bytes, and content past the document's inflation budget is left
// out. Fails when the page's content cannot be read.
Result<std::string> pdf_page_text(PdfDocument& document, std::size_t index, std::size_t limit);

}  // namespace kestro::extractor
