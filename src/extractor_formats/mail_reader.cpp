/*
 * Turns a message into text in three steps: bound_message copies it within limits on parts and
 * folded header bytes, GMime parses that copy into a tree, and the tree is searched for one body
 * to put below the chosen header lines. The limits come first because the parser's cost depends on
 * what it is given. The parsed message owns its parts, so the pointers passed between the helpers
 * are borrowed and stay valid only while it lives. When GMime yields no message, the last warning
 * it reported becomes the error text.
 */
#include "extractor_formats/mail_reader.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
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
// The output keeps this order, whatever the order in the message.
constexpr const char* kHeaderNames[] = {"Subject", "From", "Date"};
// The MIME parser slows down with the number of parts and with the length of
// a folded header field faster than linearly; a message is handed to it
// within these bounds. Real mail stays far below both.
constexpr std::size_t kMaxMimeParts = 1000;
constexpr std::size_t kMaxHeaderFieldBytes = 64 * 1024;

// GMime must be initialised before any other call to it, and read_email may run on several threads
// at once; call_once makes the later ones wait until the first has finished.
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
// Takes over one reference, so it is meant for what the *_new and construct functions return.
// Wrapping a borrowed pointer such as a part of the message would release it twice.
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
      // Codes without a text give an empty string, which note_warning ignores, so an earlier
      // useful note is not overwritten.
      return {};
  }
}

struct ParseNotes {
  std::string last;
};

// Called by GMime during the parse, possibly several times; the last warning with a text wins.
void note_warning(gint64, GMimeParserWarning code, const gchar*, gpointer data) {
  std::string text = describe_warning(code);
  if (!text.empty()) static_cast<ParseNotes*>(data)->last = std::move(text);
}

bool is_attachment(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  // A part without a disposition counts as body text, as does an inline one.
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

bool has_media_type(GMimeObject* object, const char* wanted) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return false;
  // GMime allocates this string for the caller, hence the g_free below. Media types are compared
  // without regard to case.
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
      // Children are pushed last to first so that the first is popped next, which keeps document
      // order without recursion. For children A, B the stack holds B, A, and everything inside A
      // is visited before B.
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
  // A view into memory owned by sink, so it must be used up before the function returns; an empty
  // body may have no array behind it.
  const std::string_view raw(bytes ? reinterpret_cast<const char*>(bytes->data) : "", bytes ? bytes->len : 0);
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset) {
    // A declared label that is not known falls through to the same guess as a missing one.
    if (const auto encoding = encoding_for_label(charset)) return decode_without_bom(*encoding, raw);
  }
  // Undeclared or unknown: UTF-8 when it is, else the web's default.
  if (utf8::is_valid(raw)) return std::string(raw);
  return decode_without_bom(TextEncoding{"windows-1252"}, raw);
}

// Every value of a boundary parameter in the message, wherever it stands: a
// line of "--" and one of them delimits a part.
std::unordered_set<std::string_view> boundary_values(std::string_view bytes) {
  constexpr std::string_view kParameter = "boundary=";
  std::unordered_set<std::string_view> values;
  for (std::size_t at = 0; at + kParameter.size() <= bytes.size(); ++at) {
    if (g_ascii_strncasecmp(bytes.data() + at, kParameter.data(), kParameter.size()) != 0) continue;
    std::size_t start = at + kParameter.size();
    std::size_t end = start;
    if (start < bytes.size() && bytes[start] == '"') {
      end = bytes.find('"', ++start);
      // Without a closing quote the value has no end, so the search stops with what was found
      // before.
      if (end == std::string_view::npos) break;
    } else {
      end = bytes.find_first_of("; \t\r\n", start);
      if (end == std::string_view::npos) end = bytes.size();
    }
    if (end > start) values.insert(bytes.substr(start, end - start));
    at = end;
  }
  return values;
}

struct BoundedMessage {
  std::string bytes;
  bool parts_cut = false;
};

// The message with each folded header field cut at kMaxHeaderFieldBytes
// (its further continuation lines left out) and ending before the part past
// kMaxMimeParts, in one pass over its lines.
BoundedMessage bound_message(std::string_view bytes) {
  const auto boundaries = boundary_values(bytes);
  BoundedMessage out;
  out.bytes.reserve(bytes.size());
  // A message opens with headers, an empty line ends them, and each delimiter line starts the
  // headers of another part, so folded fields inside parts are bounded as well.
  bool in_header = true;
  std::size_t field_bytes = 0;
  std::size_t parts = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t next = bytes.find('\n', pos);
    next = next == std::string_view::npos ? bytes.size() : next + 1;
    const std::string_view line = bytes.substr(pos, next - pos);
    // Advanced before any continue below, so a line left out cannot be read again.
    pos = next;
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (in_header) {
      if (content.empty()) {
        in_header = false;
      } else if (content[0] == ' ' || content[0] == '\t') {
        // With "X-Long: start" (14 bytes with its line end) and continuation lines of 6 bytes,
        // 10,920 lines fit, 65,534 bytes in all; the next would make 65,540, above 65,536. Only
        // continuation lines are dropped, and the next field starts a new count.
        if (field_bytes + line.size() > kMaxHeaderFieldBytes) continue;
        field_bytes += line.size();
      } else {
        field_bytes = line.size();
      }
    } else if (content.starts_with("--") && !boundaries.empty()) {
      // Blanks after a delimiter are not part of it. A closing line such as "--B 1--" leaves "B
      // 1--", which is not in the set, so it is neither counted nor followed by headers.
      std::string_view rest = content.substr(2);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      if (boundaries.contains(rest)) {
        // Delimiters of all nesting levels share this count. The 1,001st ends the copy before its
        // own line is written, so 1,000 parts remain.
        if (++parts > kMaxMimeParts) {
          out.parts_cut = true;
          break;
        }
        in_header = true;
        field_bytes = 0;
      }
    }
    out.bytes += line;
  }
  return out;
}

}  // namespace

Result<ExtractedText> read_email(std::string_view bytes) {
  init_gmime();
  const BoundedMessage bounded = bound_message(bytes);
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bounded.bytes.data(), bounded.bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // GMime holds a pointer to notes through the options, so notes has to stay in place until the
  // message is constructed.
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
    // A header that is absent gives no line; one present but empty still gives its name.
    if (const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), name)) {
      out += fmt::format("{}: {}\n", name, text::trim_white_space(utf8::to_valid(value)));
    }
  }
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  std::optional<std::string> body;
  if (GMimePart* plain = find_part(root, "text/plain")) body = decode_body(plain);
  // HTML is tried when there is no plain part or its body cannot be decoded. A plain part that
  // decodes to nothing but blanks still counts as the body.
  if (!body) {
    if (GMimePart* html = find_part(root, "text/html")) {
      if (auto markup = decode_body(html)) body = html_to_text(*markup);
    }
  }
  if (body) {
    out += "\n";
    out += text::trim_white_space(*body);
  }
  auto result = assess_text_quality(std::move(out), {}, kMailFormatName);
  // Set only for dropped parts; a shortened header field does not mark the text as truncated.
  if (result && bounded.parts_cut) result->truncated = true;
  return result;
}

}  // namespace kestro::extractor
