/*
 * Turns HTML into plain text and decodes the bytes of HTML files to UTF-8. html_to_text first
 * scans the markup without parsing, to refuse deep nesting and trim long attribute lists, and only
 * then hands it to gumbo. The resulting tree is walked into raw text with line breaks and tabs,
 * which clean_up tidies. decode_html_bytes is a separate step for input that is not yet UTF-8. The
 * only state shared between calls is an atomic count of parses.
 */
#include "extractor_formats/html_reader.h"

#include <gumbo.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "extractor/encoding_labels.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

// Counts the calls to gumbo, so input refused for its nesting leaves it unchanged. Relaxed order
// is enough because no other data depends on it.
std::atomic<std::uint64_t> g_parse_count{0};

constexpr std::size_t kDeclarationWindow = 2048;

// Elements left out with everything inside them; they add no line break either.
constexpr std::string_view kSkipped[] = {"svg", "head", "style", "script", "iframe", "object", "noscript", "template"};
// Elements that start and end on a line of their own. Line breaks for br and tabs for td and th
// are handled in walk.
constexpr std::string_view kBlocks[] = {"address", "article",    "aside",  "blockquote", "body",  "dd", "div",  "dl",
                                        "dt",      "figcaption", "figure", "footer",     "form",  "h1", "h2",   "h3",
                                        "h4",      "h5",         "h6",     "header",     "hr",    "li", "main", "nav",
                                        "ol",      "p",          "pre",    "section",    "table", "tr", "ul"};

// Elements that never hold children, or that an opening of their own kind
// closes: they add no nesting depth.
constexpr std::string_view kNonNesting[] = {
    "area",  "base", "br",     "col", "embed", "hr",    "img",   "input",    "link",     "meta", "param", "source",
    "track", "wbr",  "keygen", "p",   "li",    "dt",    "dd",    "option",   "optgroup", "rb",   "rt",    "rtc",
    "rp",    "tr",   "td",     "th",  "thead", "tbody", "tfoot", "colgroup", "caption",  "html", "head",  "body"};
// Elements whose content is raw text, not markup.
constexpr std::string_view kRawText[] = {"script", "style",   "textarea", "title",    "xmp",
                                         "iframe", "noembed", "noframes", "plaintext"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Position of `needle` at or after `from`, ASCII case ignored; npos when absent.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  // An empty needle must stop here, since the loop reads needle[0]. Only the text is folded, so
  // the needle has to be lower-case already.
  if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (ascii::to_lower(text[i]) != needle[0]) continue;
    std::size_t k = 1;
    while (k < needle.size() && ascii::to_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Gumbo has no name for tags it doesn't know, such as custom elements, so theirs is cut out of the
// source text. That text must therefore outlive the tree.
std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  const std::string name(piece.data ? piece.data : "", piece.length);
  return ascii::to_lower(name);
}

// The output must not be empty, as back() would then be undefined; append_text checks this first.
bool ends_with_break_char(const std::string& out) {
  const char last = out.back();
  return last == '\t' || last == '\n' || last == ' ';
}

// Outside pre, a run of white space shrinks to one space, and none is added at the start or after
// a break. Because the test looks at the output, this also works across nodes: "a " followed by "
// b" gives "a b".
void append_text(std::string& out, std::string_view text, bool preserve) {
  if (preserve) {
    out += text;
    return;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c)) {
      if (!out.empty() && !ends_with_break_char(out)) out.push_back(' ');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

// Adjoining block edges share one break, so a p opening directly inside a div adds no second one.
// A break at the very start is trimmed later by clean_up.
void ensure_line_break(std::string& out) {
  if (out.empty() || out.back() != '\n') out.push_back('\n');
}

// The walk over the tree, with an explicit stack so that deep documents
// cannot exhaust the thread's stack.
std::string walk(const GumboNode* root) {
  // An element is put on the stack twice: once to open it, and once with leaving set, to write
  // what follows its content. A row with the cells "a" and "b" gives a line break, "a", tab, "b",
  // tab and a line break.
  struct Frame {
    const GumboNode* node;
    bool leaving;
    bool preserve;
  };
  std::string out;
  std::vector<Frame> stack{{root, false, false}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    const GumboNode* node = frame.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      append_text(out, node->v.text.text, frame.preserve);
      continue;
    }
    // Other nodes, such as comments, give no text, and their children are not visited.
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const std::string name = element_name(node->v.element);
    const bool block = is_one_of(name, kBlocks);
    if (frame.leaving) {
      // Always adds a break, unlike a block's end, so that two br in a row leave an empty line.
      if (name == "br") {
        out.push_back('\n');
      } else if (name == "td" || name == "th") {
        out.push_back('\t');
      } else if (block) {
        ensure_line_break(out);
      }
      continue;
    }
    if (is_one_of(name, kSkipped)) continue;
    const bool preserve = frame.preserve || name == "pre";
    if (block) ensure_line_break(out);
    // The leaving frame goes below the children, so it is popped only after all of them are done.
    stack.push_back({node, true, preserve});
    const GumboVector& children = node->v.element.children;
    // Pushed last to first, so the first child is popped first and the text keeps document order.
    for (unsigned i = children.length; i-- > 0;) {
      stack.push_back({static_cast<const GumboNode*>(children.data[i]), false, preserve});
    }
  }
  return out;
}

// Lines trimmed, runs of empty lines cut to one, the whole trimmed.
std::string clean_up(std::string_view raw) {
  std::string out;
  bool previous_empty = false;
  std::size_t start = 0;
  // The bound includes raw.size(), so the piece after the last line feed is handled as well. "a",
  // three line feeds and " b " become "a", one empty line and "b".
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    const bool empty = line.empty();
    if (!(empty && previous_empty)) {
      out += line;
      out.push_back('\n');
    }
    previous_empty = empty;
    start = end + 1;
  }
  return std::string(text::trim_white_space(out));
}

}  // namespace

std::string decode_html_bytes(std::string_view bytes) {
  // A byte order mark outranks any declaration in the markup and is not part of the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::to_valid(bytes.substr(3));
  if (bytes.size() >= 2) {
    if (bytes.starts_with("\xFF\xFE")) return decode_without_bom(TextEncoding{"UTF-16LE"}, bytes.substr(2));
    if (bytes.starts_with("\xFE\xFF")) return decode_without_bom(TextEncoding{"UTF-16BE"}, bytes.substr(2));
  }
  // Cutting at a fixed length can split a character, hence to_valid. Replacing and lower-casing
  // may shift positions, so only the label is taken from head, never an offset into bytes.
  const std::string head = text::to_lower(utf8::to_valid(bytes.substr(0, kDeclarationWindow)));
  if (auto at = head.find("charset="); at != std::string::npos) {
    std::size_t pos = at + 8;
    while (pos < head.size() && (head[pos] == '\'' || head[pos] == '"')) ++pos;
    std::size_t end = pos;
    while (end < head.size() && (ascii::is_alnum(head[end]) || head[end] == '-' || head[end] == '_')) ++end;
    // An unknown label is ignored, and the choice falls to the checks below.
    if (const auto encoding = encoding_for_label(std::string_view(head).substr(pos, end - pos))) {
      return decode_without_bom(*encoding, bytes);
    }
  }
  // UTF-8 is tried before the single-byte fallback because other encodings rarely form valid UTF-8
  // by chance. "caf" followed by the byte E9 is not valid, so it is read as windows-1252 and ends
  // in "é".
  if (utf8::is_valid(bytes)) return std::string(bytes);
  return decode_without_bom(TextEncoding{"windows-1252"}, bytes);
}

namespace {

// One tag the scan met: `begin` is its '<', `end` its '>' (or the end of the
// markup when it is never closed).
struct ScannedTag {
  std::size_t begin;
  std::size_t end;
  // Lower-cased, without the slash of a closing tag, so it compares directly with the name lists.
  std::string name;
  bool closing;
  bool self_closed;
};

// Visits each tag of the markup in one linear pass without parsing: comments,
// declarations and the content of raw-text elements are passed over.
template <class Visit>
void scan_tags(std::string_view html, Visit&& visit) {
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    i = html.find('<', i);
    if (i == std::string_view::npos) break;
    if (html.substr(i, 4) == "<!--") {
      const auto end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (i + 1 < n && (html[i + 1] == '!' || html[i + 1] == '?')) {
      const auto end = html.find('>', i + 2);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    const bool closing = i + 1 < n && html[i + 1] == '/';
    std::size_t p = i + (closing ? 2 : 1);
    // A "<" with no letter after it, as in "a < b", is text. Moving on by one byte lets the next
    // "<" still be found.
    if (p >= n || !ascii::is_letter(html[p])) {
      ++i;
      continue;
    }
    ScannedTag tag{i, n, {}, closing, false};
    while (p < n && (ascii::is_alnum(html[p]) || html[p] == '-' || html[p] == ':'))
      tag.name.push_back(ascii::to_lower(html[p++]));
    // The rest of the tag, quoted attribute values included.
    char quote = 0;
    // A ">" inside quotes belongs to the attribute value and does not end the tag.
    while (p < n) {
      const char c = html[p];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        tag.self_closed = p > i && html[p - 1] == '/';
        break;
      }
      ++p;
    }
    tag.end = p;
    i = p < n ? p + 1 : n;
    visit(tag);
    // Jumps to the element's closing tag, which the next round visits like any other. Otherwise a
    // comparison in a script could pass for a tag. Without a closing tag the rest is content.
    if (!closing && !is_one_of(tag.name, kNonNesting) && is_one_of(tag.name, kRawText)) {
      const auto end = find_ascii_nocase(html, "</" + tag.name, i);
      i = end == std::string_view::npos ? n : end;
    }
  }
}

// Where the tag's attribute past `keep` starts; npos when it has no more
// than `keep`.
std::size_t excess_attribute_start(std::string_view tag, std::size_t keep) {
  // Takes the text after the tag's name and counts names, not values. With keep 1, " a=1 b=2"
  // counts a, passes over 1 as its value and returns 5, the position of b.
  std::size_t count = 0;
  char quote = 0;
  bool in_word = false;
  bool after_equals = false;
  for (std::size_t p = 0; p < tag.size(); ++p) {
    const char c = tag[p];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (ascii::is_space(c) || c == '=') {
      in_word = false;
      // Stays set across spaces, so the value in "a = 1" is not counted as a second name.
      after_equals = after_equals || c == '=';
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      after_equals = false;
      continue;
    }
    if (in_word || c == '/') continue;
    in_word = true;
    // An unquoted value, not a name.
    if (after_equals) {
      after_equals = false;
      continue;
    }
    if (++count > keep) return p;
  }
  return std::string_view::npos;
}

// The markup with every tag's attributes past kMaxHtmlAttributes left out;
// the same markup when no tag has that many.
std::string cap_attributes(std::string source) {
  std::string out;
  // End of the source already dealt with. Zero at the end means that nothing was cut, since a cut
  // sets it to a tag's end.
  std::size_t copied = 0;
  scan_tags(source, [&](const ScannedTag& tag) {
    // A cheap way out: each attribute takes at least two bytes, a separator and a name, so a
    // shorter tag cannot hold too many.
    if (tag.closing || tag.end - tag.begin < 2 * kMaxHtmlAttributes) return;
    const std::size_t name_end = tag.begin + 1 + tag.name.size();
    const std::string_view attributes = std::string_view(source).substr(name_end, tag.end - name_end);
    const std::size_t cut = excess_attribute_start(attributes, kMaxHtmlAttributes);
    if (cut == std::string_view::npos) return;
    out.append(source, copied, name_end + cut - copied);
    // The slash of a self-closed tag lies in the part left out and is put back. Copying resumes at
    // tag.end, so the ">" follows with the next append.
    out.append(tag.self_closed ? "/" : "");
    copied = tag.end;
  });
  if (copied == 0) return source;
  out.append(source, copied);
  return out;
}

}  // namespace

std::size_t measure_html_nesting(std::string_view html) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  scan_tags(html, [&](const ScannedTag& tag) {
    if (is_one_of(tag.name, kNonNesting)) return;
    if (tag.closing) {
      // A closing tag without an opening one is ignored at zero; the unsigned depth would
      // otherwise wrap to a huge value.
      if (depth > 0) --depth;
      return;
    }
    if (is_one_of(tag.name, kRawText) || tag.self_closed) return;
    deepest = std::max(deepest, ++depth);
  });
  return deepest;
}

std::string html_to_text(std::string_view html) {
  // Measured before anything is copied or parsed. Markup nested too deeply yields empty text, the
  // same result as a page without text.
  if (measure_html_nesting(html) > kMaxHtmlNesting) return {};
  // Named rather than passed as a temporary because the tree points into this text until walk has
  // finished.
  const std::string source = cap_attributes(utf8::to_valid(html));
  GumboOptions options = kGumboDefaultOptions;
  // Error records cost memory growing with the square of the nesting depth,
  // and nothing here reads them.
  options.max_errors = 0;
  g_parse_count.fetch_add(1, std::memory_order_relaxed);
  GumboOutput* output = gumbo_parse_with_options(&options, source.data(), source.size());
  if (!output) return {};
  const std::string raw = walk(output->root);
  // Frees the tree with the options it was built with, as they carry the deallocator. raw owns its
  // text and stays valid.
  gumbo_destroy_output(&options, output);
  return clean_up(raw);
}

std::uint64_t html_parse_count() { return g_parse_count.load(std::memory_order_relaxed); }

}  // namespace kestro::extractor
