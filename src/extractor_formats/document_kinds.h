// Document kinds: the short lower-case names ("pdf", "docx",
// "office-encrypted" ...) that select a text reader, and the content test
// that gives a file its kind whatever its name says.
//
// Pure apart from reading the source; any thread. None of these report an
// error: content that cannot be read or recognised has no kind, and the
// caller falls back to its own guess (as a rule the file's extension).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "extractor_formats/document_source.h"

namespace kestro::extractor {

namespace kind {
inline constexpr std::string_view kPdf = "pdf";
inline constexpr std::string_view kRtf = "rtf";
inline constexpr std::string_view kDocx = "docx";
inline constexpr std::string_view kXlsx = "xlsx";
inline constexpr std::string_view kPptx = "pptx";
inline constexpr std::string_view kOdt = "odt";
inline constexpr std::string_view kOds = "ods";
inline constexpr std::string_view kOdp = "odp";
inline constexpr std::string_view kEpub = "epub";
inline constexpr std::string_view kHtml = "html";
inline constexpr std::string_view kOfficeEncrypted = "office-encrypted";
inline constexpr std::string_view kDoc = "doc";
inline constexpr std::string_view kXls = "xls";
inline constexpr std::string_view kPpt = "ppt";
inline constexpr std::string_view kMsg = "msg";
}  // namespace kind

// The kind the content shows. A file source is read from its start whatever
// its position (at most 1,024 head bytes, then the archive's or compound
// file's own structures) and is left positioned at its start.
std::optional<std::string_view> sniff_document_kind(const DocumentSource& source);

// The kind of an OLE2 compound file: office-encrypted, doc, xls, ppt or msg.
std::optional<std::string_view> sniff_ole_kind(const DocumentSource& source);

// Whether the vault indexes files of this kind.
bool is_indexable_kind(std::string_view kind);

// "no reader for " and the kind's name in words, or "no reader for ." and
// the kind itself.
std::string unreadable_format_reason(std::string_view kind);

}  // namespace kestro::extractor
