/*
 * Works out a document's kind from its bytes. The first 1024 bytes select the path: PDF and RTF
 * are settled by their opening characters, ZIP and compound files are opened to look at what they
 * hold, and the rest is tested for HTML markup. A ZIP or compound signature is a final choice, so
 * a container that shows no known content gets no kind and is not tried as HTML. Constant tables
 * at the top map the names found inside to kinds, and two lookups answer questions about a kind
 * already known.
 */
#include "extractor_formats/document_kinds.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>

#include "base/ascii.h"
#include "base/utf8.h"
#include "extractor_formats/zip_archive.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

constexpr std::size_t kHeadBytes = 1024;
constexpr std::size_t kMimetypeLimit = 256;
constexpr std::size_t kContentTypesLimit = 1024 * 1024;

constexpr std::string_view kZipSignature = "PK\x03\x04";
constexpr std::string_view kOleSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A kind with fewer than five types leaves the remaining slots as empty views, which the search
// has to skip.
struct MainPartTypes {
  std::string_view kind;
  std::array<std::string_view, 5> types;
};
constexpr MainPartTypes kMainPartTypes[] = {
    {kind::kDocx,
     {"wordprocessingml.document.main", "wordprocessingml.template.main", "ms-word.document.macroEnabled.main",
      "ms-word.template.macroEnabledTemplate.main"}},
    {kind::kXlsx,
     {"spreadsheetml.sheet.main", "spreadsheetml.template.main", "ms-excel.sheet.macroEnabled.main",
      "ms-excel.template.macroEnabled.main"}},
    {kind::kPptx,
     {"presentationml.presentation.main", "presentationml.slideshow.main", "presentationml.template.main",
      "ms-powerpoint.presentation.macroEnabled.main", "ms-powerpoint.slideshow.macroEnabled.main"}},
};

constexpr std::pair<std::string_view, std::string_view> kMimetypes[] = {
    {"application/epub+zip", kind::kEpub},
    {"application/vnd.oasis.opendocument.text", kind::kOdt},
    {"application/vnd.oasis.opendocument.spreadsheet", kind::kOds},
    {"application/vnd.oasis.opendocument.presentation", kind::kOdp},
};

// The compound-file streams that decide a kind, in the order they are tried.
constexpr std::pair<std::string_view, std::string_view> kOleStreams[] = {
    {"EncryptedPackage", kind::kOfficeEncrypted},
    {"WordDocument", kind::kDoc},
    {"Workbook", kind::kXls},
    {"Book", kind::kXls},
    {"PowerPoint Document", kind::kPpt},
};
constexpr std::string_view kMessagePrefix = "__substg1.0_";

constexpr std::string_view kIndexable[] = {kind::kPdf,  kind::kRtf,  kind::kXls,  kind::kOdt,
                                           kind::kOds,  kind::kOdp,  kind::kDocx, kind::kXlsx,
                                           kind::kPptx, kind::kEpub, kind::kHtml, kind::kOfficeEncrypted};

constexpr std::pair<std::string_view, std::string_view> kKindNames[] = {
    {kind::kMsg, "Outlook messages (.msg)"},
    {kind::kPpt, "PowerPoint 97\u20132003 presentations (.ppt)"},
    {kind::kDoc, "Word 97\u20132003 documents (.doc)"},
    {kind::kEpub, "EPUB e-books"},
    {kind::kOdp, "OpenDocument presentations (.odp)"},
    {kind::kOds, "OpenDocument spreadsheets (.ods)"},
    {kind::kOdt, "OpenDocument text (.odt)"},
    {kind::kPptx, "PowerPoint presentations (.pptx)"},
    {kind::kHtml, "web pages (HTML)"},
};

std::optional<std::string_view> sniff_zip(const DocumentSource& source) {
  auto archive = ZipArchive::open(source);
  if (!archive) return std::nullopt;
  // A mimetype entry that is valid UTF-8 decides alone: an unknown value ends with no kind even if
  // [Content_Types].xml would match. One that is not UTF-8 is passed over and the content types
  // are tried.
  if (auto mimetype = read_zip_bytes(*archive, "mimetype", kMimetypeLimit); mimetype && utf8::is_valid(*mimetype)) {
    const std::string_view value = text::trim_white_space(*mimetype);
    for (const auto& [type, kind] : kMimetypes) {
      if (value == type) return kind;
    }
    return std::nullopt;
  }
  auto types = read_zip_bytes(*archive, "[Content_Types].xml", kContentTypesLimit);
  if (!types || !utf8::is_valid(*types)) return std::nullopt;
  for (const auto& family : kMainPartTypes) {
    for (std::string_view type : family.types) {
      // An empty view is found at position 0 of any text, so without the first test the spare slot
      // in the docx row would claim every archive that gets past that row's real types.
      if (!type.empty() && types->find(type) != std::string::npos) return family.kind;
    }
  }
  return std::nullopt;
}

bool looks_like_html(std::string_view head) {
  if (head.size() >= 3 && head.starts_with(kUtf8Bom)) head.remove_prefix(kUtf8Bom.size());
  // The head may stop in the middle of a multi-byte character, so it is made valid UTF-8 before
  // lowering and decoding.
  const std::string lowered = text::to_lower(utf8::to_valid(head));
  std::string_view rest = lowered;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::next_char(rest, next))) break;
    pos = next;
  }
  rest.remove_prefix(pos);
  // The first character must be '<', but the marker may come later: "<?xml version='1.0'?><html>"
  // passes and "hello <html>" does not.
  return rest.starts_with('<') &&
         (rest.find("<!doctype html") != std::string_view::npos || rest.find("<html") != std::string_view::npos);
}

void quiet_gsf_messages() {
  static std::once_flag once;
  // GLib log handlers are set for the whole process, so one registration is enough.
  std::call_once(once, [] {
    // Damaged compound files are common input; the library's warnings about
    // them are not ours to print.
    g_log_set_handler(
        "libgsf:msole", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    g_log_set_handler(
        "libgsf", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

// The caller owns the returned input. A memory input refers to the source's bytes without copying,
// so those must outlive it.
GsfInput* open_gsf_input(const DocumentSource& source) {
  if (const auto* bytes = std::get_if<std::string_view>(&source)) {
    return gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes->data()), static_cast<gsf_off_t>(bytes->size()),
                                FALSE);
  }
  // Closing the stream closes its descriptor, so it is given a duplicate and the caller's stays
  // open. The two share one file position, which means that reading here moves the caller's too.
  const int fd = ::dup(std::get<OpenFile>(source).fd);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  GsfInput* input = gsf_input_stdio_new_FILE("document", file, FALSE);
  if (!input) std::fclose(file);
  return input;
}

}  // namespace

std::optional<std::string_view> sniff_ole_kind(const DocumentSource& source) {
  quiet_gsf_messages();
  GsfInput* input = open_gsf_input(source);
  if (!input) return std::nullopt;
  GError* error = nullptr;
  GsfInfile* infile = gsf_infile_msole_new(input, &error);
  g_object_unref(input);
  if (error) g_error_free(error);
  if (!infile) return std::nullopt;

  std::vector<std::string> names;
  const int count = gsf_infile_num_children(infile);
  for (int i = 0; i < count; ++i) {
    // Names are copied because infile is released before they are searched.
    if (const char* name = gsf_infile_name_by_index(infile, i)) names.emplace_back(name);
  }
  g_object_unref(infile);

  // The table is the outer loop, so its order decides and not the file's: with both
  // EncryptedPackage and WordDocument present the answer is office-encrypted. Storages match as
  // well as streams, since only names are compared.
  for (const auto& [stream, kind] : kOleStreams) {
    if (std::find(names.begin(), names.end(), stream) != names.end()) return kind;
  }
  for (const auto& name : names) {
    if (name.size() >= kMessagePrefix.size() && name.starts_with(kMessagePrefix)) return kind::kMsg;
  }
  return std::nullopt;
}

std::optional<std::string_view> sniff_document_kind(const DocumentSource& source) {
  try {
    std::array<char, kHeadBytes> buffer{};
    const auto got = read_source_at(source, 0, buffer.data(), buffer.size());
    if (!got) return std::nullopt;
    if (const auto* file = std::get_if<OpenFile>(&source)) {
      // The read above names its offset and leaves the position alone, so this seek is what lets
      // the PDF and RTF returns below leave the file at its start.
      if (::lseek(file->fd, 0, SEEK_SET) != 0) return std::nullopt;
    }
    const std::string_view head(buffer.data(), *got);

    std::optional<std::string_view> kind;
    // Blanks are skipped here for the PDF test only; the RTF, ZIP and compound signatures must
    // start at byte 0.
    std::string_view rest = head;
    while (!rest.empty() && ascii::is_space(rest.front())) rest.remove_prefix(1);
    if (rest.size() >= 5 && rest.starts_with("%PDF-")) return kind::kPdf;

    if (head.size() > 4) {
      if (head.starts_with("{\\rtf")) return kind::kRtf;
      if (head.starts_with(kZipSignature)) {
        kind = sniff_zip(source);
      } else if (head.size() >= 8 && head.starts_with(kOleSignature)) {
        kind = sniff_ole_kind(source);
      } else {
        kind = looks_like_html(head) ? std::optional(kind::kHtml) : std::nullopt;
      }
    } else if (head == kZipSignature) {
      kind = sniff_zip(source);
    } else {
      kind = looks_like_html(head) ? std::optional(kind::kHtml) : std::nullopt;
    }
    // Looking inside a container may have moved the position.
    if (const auto* file = std::get_if<OpenFile>(&source)) ::lseek(file->fd, 0, SEEK_SET);
    return kind;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_indexable_kind(std::string_view kind) {
  return std::find(std::begin(kIndexable), std::end(kIndexable), kind) != std::end(kIndexable);
}

std::string unreadable_format_reason(std::string_view kind) {
  // "doc" takes its words from the table; "xyz", which is not in it, gives "no reader for .xyz".
  for (const auto& [name, words] : kKindNames) {
    if (name == kind) return "no reader for " + std::string(words);
  }
  return "no reader for ." + std::string(kind);
}

}  // namespace kestro::extractor
