#include "extractor_formats/extract_text.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "base/utf8.h"
#include "extractor_formats/document_file.h"
#include "extractor_formats/document_kinds.h"
#include "extractor_formats/html_reader.h"
#include "extractor_formats/mail_reader.h"
#include "extractor_formats/office_readers.h"
#include "extractor_formats/pdf_reader.h"
#include "extractor_formats/rtf_reader.h"
#include "extractor_formats/text_quality.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

// Kinds read as saved web pages.
constexpr std::string_view kHtmlKinds[] = {"html", "htm", "xhtml"};
// Kinds read as plain UTF-8 text.
constexpr std::string_view kPlainKinds[] = {"md", "rs", "py", "js", "ts", "txt", "csv", "yml", "json", "yaml", "toml"};
// The generic check accepts a text with more alphanumeric characters than this.
constexpr std::size_t kGenericMinAlphanumerics = 50;

bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The bytes as UTF-8 text with U+FFFD for malformed sequences, never more
// than the text bound. Repair never shortens text, so the bound's worth of
// input is all that need be decoded.
ExtractedText lossy_text(std::string_view bytes) {
  ExtractedText out;
  if (bytes.size() <= kMaxTextBytes) {
    out.text = utf8::to_valid(bytes);
  } else {
    // Three spare bytes keep a character that straddles the bound whole.
    out.text = utf8::to_valid(bytes.substr(0, kMaxTextBytes + 3));
  }
  limit_extracted_text(out);
  if (bytes.size() > kMaxTextBytes) out.truncated = true;
  return out;
}

Result<ExtractedText> generic_text(std::string_view kind, std::string_view bytes) {
  ExtractedText out = lossy_text(bytes);
  std::size_t alphanumerics = 0;
  std::size_t pos = 0;
  while (pos < out.text.size() && alphanumerics <= kGenericMinAlphanumerics) {
    if (text::is_letter_or_digit(text::next_char(out.text, pos))) ++alphanumerics;
  }
  if (alphanumerics <= kGenericMinAlphanumerics) return fail(no_text_extractor_text(kind));
  return out;
}

// The reader of a kind whose content is in memory. `kind` is the kind in
// force (the content's, else the caller's).
Result<ExtractedText> read_bytes_as(std::string_view kind, std::string_view bytes, std::uint64_t cap) {
  if (kind == kind::kOfficeEncrypted) return fail(std::string(kOfficePasswordProtected));
  if (is_one_of(kind, kPlainKinds)) return lossy_text(bytes);
  if (is_one_of(kind, kHtmlKinds)) return assess_text_quality(html_to_text(decode_html_bytes(bytes)), {}, "Web page");
  if (kind == kind::kRtf) return read_rtf(bytes);
  if (kind == "eml") return read_email(bytes);
  if (kind == kind::kPdf) return extract_pdf_text(bytes, cap);
  if (kind == kind::kDocx) return read_docx_text(bytes);
  if (kind == kind::kXlsx || kind == kind::kXls) return read_workbook_text(bytes);
  if (kind == kind::kPptx) return read_pptx_text(bytes);
  if (kind == kind::kOdt || kind == kind::kOdp) return read_odf_text(bytes);
  if (kind == kind::kOds) return read_ods(bytes);
  if (kind == kind::kEpub) return read_epub(bytes);
  return generic_text(kind, bytes);
}

// The content test's verdict: the kind in force, or the failure for a known
// format without a reader.
Result<std::string_view> kind_in_force(std::string_view caller_kind, std::optional<std::string_view> sniffed) {
  if (!sniffed) return caller_kind;
  if (!is_indexable_kind(*sniffed)) return fail(unreadable_format_reason(*sniffed));
  return *sniffed;
}

Result<ExtractedText> extract_from_file(std::string_view caller_kind, const DocumentPath& source, std::uint64_t cap) {
  KESTRO_TRY(auto file, DocumentFile::open(source.path, source.path_in_errors));
  KESTRO_TRY(auto kind, kind_in_force(caller_kind, sniff_document_kind(OpenFile{file.fd()})));
  // PDFs are read from the open file on demand, never whole.
  if (kind == kind::kPdf) return extract_pdf_text(OpenFile{file.fd()}, cap);
  KESTRO_TRY(auto bytes, file.read_all());
  return read_bytes_as(kind, bytes, cap);
}

}  // namespace

std::string no_text_extractor_text(std::string_view kind) {
  return fmt::format("No text extractor for .{} files", kind);
}

Result<ExtractedText> extract_text(std::string_view kind, const ExtractSource& source, std::uint64_t cap) {
  try {
    Result<ExtractedText> result = [&]() -> Result<ExtractedText> {
      if (const auto* path = std::get_if<DocumentPath>(&source)) return extract_from_file(kind, *path, cap);
      const std::string_view bytes = std::get<std::string_view>(source);
      KESTRO_TRY(auto in_force, kind_in_force(kind, sniff_document_kind(bytes)));
      return read_bytes_as(in_force, bytes, cap);
    }();
    if (result) limit_extracted_text(*result);
    return result;
  } catch (const std::bad_alloc&) {
    return fail(std::string(kTooLargeForMemory));
  } catch (const std::length_error&) {
    return fail(std::string(kTooLargeForMemory));
  }
}

}  // namespace kestro::extractor
