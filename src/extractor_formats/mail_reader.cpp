#include "extractor_formats/mail_reader.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "extractor/encoding_labels.h"
#include "extractor_formats/html_reader.h"
#include "extractor_formats/text_quality.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kMailFormatName = "Email";
constexpr const char* kHeaderNames[] = {"Subject", "From", "Date"};

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <class T>
struct Unref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// The parser's own account of what went wrong, kept for the failure text.
std::string describe_warning(GMimeParserWarning code) {
  switch (code) {
    case GMIME_WARN_TRUNCATED_MESSAGE:
      return "the message is truncated";
    case GMIME_WARN_MALFORMED_MESSAGE:
      return "the message is malformed";
    case GMIME_WARN_MALFORMED_MULTIPART:
      return "no child parts detected within a multipart";
    case GMIME_CRIT_INVALID_HEADER_NAME:
      return "invalid header name";
    case GMIME_CRIT_CONFLICTING_HEADER:
      return "conflicting header";
    case GMIME_CRIT_CONFLICTING_PARAMETER:
      return "conflicting header parameter";
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
      return "a multipart lacks the required boundary parameter";
    case GMIME_CRIT_NESTING_OVERFLOW:
      return "the maximum MIME nesting level has been exceeded";
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
      return "a MIME part has neither headers nor content";
    default:
      return {};
  }
}

struct ParseNotes {
  std::string last;
};

void note_warning(gint64, GMimeParserWarning code, const gchar*, gpointer data) {
  std::string text = describe_warning(code);
  if (!text.empty()) static_cast<ParseNotes*>(data)->last = std::move(text);
}

bool is_attachment(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

bool has_media_type(GMimeObject* object, const char* wanted) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return false;
  char* mime_type = g_mime_content_type_get_mime_type(type);
  const bool match = mime_type && g_ascii_strcasecmp(mime_type, wanted) == 0;
  g_free(mime_type);
  return match;
}

// The first leaf part of the wanted type in document order, passing over
// attachments with everything below them.
GMimePart* find_part(GMimeObject* root, const char* wanted) {
  std::vector<GMimeObject*> stack{root};
  while (!stack.empty()) {
    GMimeObject* object = stack.back();
    stack.pop_back();
    if (!object || is_attachment(object)) continue;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multipart); i-- > 0;) {
        stack.push_back(g_mime_multipart_get_part(multipart, i));
      }
      continue;
    }
    if (GMIME_IS_PART(object) && has_media_type(object, wanted)) return GMIME_PART(object);
  }
  return nullptr;
}

// The part's body decoded by its transfer encoding and character set;
// nothing when it cannot be decoded.
std::optional<std::string> decode_body(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return std::nullopt;
  Ref<GMimeStream> sink(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  const std::string_view raw(bytes ? reinterpret_cast<const char*>(bytes->data) : "", bytes ? bytes->len : 0);
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset) {
    if (const auto encoding = encoding_for_label(charset)) return decode_without_bom(*encoding, raw);
  }
  // Undeclared or unknown: UTF-8 when it is, else the web's default.
  if (utf8::is_valid(raw)) return std::string(raw);
  return decode_without_bom(TextEncoding{"windows-1252"}, raw);
}

}  // namespace

Result<ExtractedText> read_email(std::string_view bytes) {
  init_gmime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  ParseNotes notes;
  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_warning_callback(options, note_warning, &notes);
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  g_mime_parser_options_free(options);
  if (!message) {
    return fail(
        fmt::format("Email could not be read: {}", notes.last.empty() ? "no message found in the data" : notes.last));
  }

  std::string out;
  for (const char* name : kHeaderNames) {
    if (const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), name)) {
      out += fmt::format("{}: {}\n", name, text::trim_white_space(utf8::to_valid(value)));
    }
  }
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  std::optional<std::string> body;
  if (GMimePart* plain = find_part(root, "text/plain")) body = decode_body(plain);
  if (!body) {
    if (GMimePart* html = find_part(root, "text/html")) {
      if (auto markup = decode_body(html)) body = html_to_text(*markup);
    }
  }
  if (body) {
    out += "\n";
    out += text::trim_white_space(*body);
  }
  return assess_text_quality(std::move(out), {}, kMailFormatName);
}

}  // namespace kestro::extractor
