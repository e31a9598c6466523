/*
 * Turns a PDF into checked plain text by trying up to two readers. extract_pdf_text asks PDFium
 * first, unless the library is missing or a look at the document with the object reader rules it
 * out, and falls back to the object reader for whatever PDFium did not settle. Both readers feed
 * normalised pages into a PageCollector, which enforces the cap, and end in judge, which accepts
 * the text or picks a fixed message. PDFium's work on a document, from opening to closing, runs
 * under one shared mutex.
 */
#include "extractor_formats/pdf_reader.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "extractor/pdf_objects.h"
#include "extractor/pdf_page_text.h"
#include "extractor/pdfium.h"
#include "extractor_formats/text_quality.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::extractor";

// Collects page texts with their starts and stops after the page that
// passed the cap.
class PageCollector {
 public:
  // The cap is lowered to kMaxTextBytes while still 64 bits wide, so the narrowing cast cannot
  // lose bits.
  explicit PageCollector(std::uint64_t cap)
      : cap_(static_cast<std::size_t>(std::min<std::uint64_t>(cap, kMaxTextBytes))) {}

  // The most text one more page may usefully give: normalisation may shrink
  // a page's text, so the interpreter is allowed well past the cap.
  std::size_t page_limit() const { return (cap_ - std::min(cap_, out_.text.size())) * 4 + 64; }

  // Adds one page's text (already normalised); false once the cap is
  // reached and no further page is to be read.
  bool add(std::uint32_t page, const std::string& text) {
    // The start is taken before the text is added, and the closing newline belongs to the page:
    // after a first page "abc", page 2 starts at 4.
    out_.page_starts.push_back({out_.text.size(), page});
    out_.text += text;
    out_.text += '\n';
    // A text of exactly the cap is still whole, so reading goes on; only a byte more cuts it.
    if (out_.text.size() > cap_) {
      out_.text.resize(text_cut_point(out_.text, cap_));
      out_.truncated = true;
      return false;
    }
    return true;
  }

  void page_failed() { failed_ = true; }
  bool any_failed() const { return failed_; }
  ExtractedText take() { return std::move(out_); }

 private:
  std::size_t cap_;
  ExtractedText out_;
  bool failed_ = false;
};

// The verdict on one reader's text.
PdfReading judge(PageCollector& pages) {
  const bool failed = pages.any_failed();
  ExtractedText text = pages.take();
  // The newline added for each page is white space too, so a document of blank pages counts as
  // empty here. A failed page then turns "no text" into "unreadable", since the missing page may
  // have held text.
  if (text::trim_white_space(text.text).empty()) {
    return {std::nullopt, std::string(failed ? kPdfUnreadable : kPdfNoText)};
  }
  const TextQuality quality = measure_text_quality(text.text);
  if (auto reason = judge_text_quality(quality)) {
    log::write(log::Level::kInfo, kLogTarget, "[extractor] PDF text rejected as unreadable ({}): {}", *reason,
               format_text_quality(quality));
    return {std::nullopt, std::string(kPdfUnreadable)};
  }
  return {std::move(text), {}};
}

// ---------------------------------------------------------------- PDFium

std::string utf16_to_utf8(const std::vector<unsigned short>& units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i
      // skips the low half. A half without its partner becomes U+FFFD below.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00U);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = U'\uFFFD';
    }
    utf8::append(out, c);
  }
  return out;
}

std::string without_carriage_returns(std::string text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a return directly before a line feed is dropped; a lone one stays. The write position
    // never passes the read position, so the string can be rewritten in place.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return text;
}

// The caller must hold the PDFium mutex. Each way out closes what was opened, the text page before
// its page.
Result<std::string> pdfium_page_text(const pdfium::Api& api, pdfium::Document document, int index) {
  pdfium::Page page = api.load_page(document, index);
  if (page == nullptr) return fail("the page could not be loaded");
  pdfium::TextPage text_page = api.text_load_page(page);
  if (text_page == nullptr) {
    api.close_page(page);
    return fail("the page's text could not be loaded");
  }
  // Stays a failure unless units were written or the page has no characters, so an empty page
  // succeeds and a failed read does not.
  Result<std::string> text = fail("the page's text could not be read");
  const int count = api.text_count_chars(text_page);
  if (count >= 0) {
    std::vector<unsigned short> units(static_cast<std::size_t>(count) + 1, 0);
    const int written = api.text_get_text(text_page, 0, count, units.data());
    if (written > 0) {
      // The count written includes the closing NUL.
      const std::size_t n = std::min(static_cast<std::size_t>(written - 1), static_cast<std::size_t>(count));
      text = utf16_to_utf8(units, n);
    } else if (count == 0) {
      text = std::string();
    }
  }
  api.text_close_page(text_page);
  api.close_page(page);
  return text;
}

// ---------------------------------------------------------------- the object reader

Result<PdfDocument> open_with_object_reader(const DocumentSource& source) {
  if (const auto* bytes = std::get_if<std::string_view>(&source)) return PdfDocument::open_memory(std::string(*bytes));
  return PdfDocument::open_fd(std::get<OpenFile>(source).fd, "the PDF file");
}

// Whether PDFium may read the document: not when its forms draw
// themselves or nest deeper than the built-in reader follows them, nor when
// its content inflates past the built-in reader's budget (that reader then
// reads it alone, within its bounds). A document the object reader cannot
// open is left to PDFium.
bool pdfium_can_follow_forms(const DocumentSource& source) {
  // Opened for the two checks alone and released on return; the object reader opens the document
  // again if its turn comes.
  auto document = open_with_object_reader(source);
  if (!document) return true;
  if (!pdf_forms_nest_within_bound(*document)) {
    log::write(log::Level::kInfo, kLogTarget, "[extractor] PDF forms nest too deep for PDFium; built-in reader used");
    return false;
  }
  if (!pdf_content_inflates_within_budget(*document)) {
    log::write(log::Level::kInfo, kLogTarget, "[extractor] PDF content inflates past its budget; built-in reader used");
    return false;
  }
  return true;
}

}  // namespace

std::optional<PdfReading> read_pdf_with_pdfium(const pdfium::Api& api, const DocumentSource& source,
                                               std::uint64_t cap) {
  PageCollector pages(cap);
  {
    std::lock_guard lock(pdfium_mutex());
    pdfium::Document document = nullptr;
    // Declared outside the branch so that it outlives close_document: PDFium reads through it on
    // demand while the document is open.
    std::optional<PdfiumFile> file;
    if (const auto* bytes = std::get_if<std::string_view>(&source)) {
      document = api.load_mem_document64(bytes->data(), bytes->size(), nullptr);
    } else {
      document = file.emplace(std::get<OpenFile>(source).fd).load(api);
    }
    if (document == nullptr) {
      // A password is a final answer; other errors return nothing and leave the document to the
      // second reader.
      if (api.get_last_error() == pdfium::kErrorPassword)
        return PdfReading{std::nullopt, std::string(kPdfPasswordProtected)};
      return std::nullopt;
    }
    const int count = api.get_page_count(document);
    for (int index = 0; index < count; ++index) {
      const auto number = static_cast<std::uint32_t>(index + 1);
      auto text = pdfium_page_text(api, document, index);
      if (!text) {
        log::write(log::Level::kDebug, kLogTarget, "[extractor] PDFium page {} text extraction failed: {}", number,
                   text.error().message);
        pages.page_failed();
        continue;
      }
      if (!pages.add(number, text::to_nfkc(without_carriage_returns(std::move(*text))))) break;
    }
    api.close_document(document);
  }
  return judge(pages);
}

PdfReading read_pdf_with_object_reader(const DocumentSource& source, std::uint64_t cap, bool repair_font_maps) {
  auto document = open_with_object_reader(source);
  if (!document) {
    if (document.error().kind == kPdfNeedsPassword) return {std::nullopt, std::string(kPdfPasswordProtected)};
    return {std::nullopt, std::string(kPdfParseError) + document.error().message};
  }
  if (pdf_needs_password(*document)) return {std::nullopt, std::string(kPdfPasswordProtected)};
  if (repair_font_maps) repair_pdf_font_maps(*document);
  auto count = pdf_page_count(*document);
  if (!count) return {std::nullopt, std::string(kPdfParseError) + count.error().message};
  PageCollector pages(cap);
  for (std::size_t index = 0; index < *count; ++index) {
    const auto number = static_cast<std::uint32_t>(index + 1);
    // With a cap of 10 and nothing collected yet the page may give 10 * 4 + 64 = 104 bytes; add
    // does the exact cut.
    auto text = pdf_page_text(*document, index, pages.page_limit());
    if (!text) {
      log::write(log::Level::kDebug, kLogTarget, "[extractor] PDF page {} text extraction failed: {}", number,
                 text.error().message);
      pages.page_failed();
      continue;
    }
    if (!pages.add(number, text::to_nfkc(*text))) break;
  }
  PdfReading reading = judge(pages);
  // Running out of the content budget can lose text without reaching the cap, so the mark is set
  // here.
  if (reading.text && pdf_content_budget_spent(*document)) reading.text->truncated = true;
  return reading;
}

Result<ExtractedText> extract_pdf_text(const DocumentSource& source, std::uint64_t cap) {
  std::string first_message;
  if (const pdfium::Api* api = bind_pdfium(); api != nullptr && pdfium_can_follow_forms(source)) {
    if (auto first = read_pdf_with_pdfium(*api, source, cap)) {
      if (first->text) return std::move(*first->text);
      if (first->message == kPdfPasswordProtected) return fail(first->message);
      first_message = std::move(first->message);
    }
  }
  PdfReading second = read_pdf_with_object_reader(source, cap);
  if (second.text) return std::move(*second.text);
  // A password message outranks an unreadable one, whichever reader gave it, and PDFium's
  // "unreadable" wins over a "no text" from the object reader. With neither, the second reader's
  // message stands.
  for (std::string_view decisive : {kPdfPasswordProtected, kPdfUnreadable}) {
    if (first_message == decisive || second.message == decisive) return fail(std::string(decisive));
  }
  return fail(std::move(second.message));
}

}  // namespace kestro::extractor
