// The DOCX reader: the main document part found through the package
// relationships, its body walked for the text of runs. Paragraphs end with
// "\n"; a table cell's paragraphs are followed by "\t", a row by "\n".
// Hyperlinks, tracked insertions and deletions, fields, structured tags,
// nested tables and every run child but text add nothing.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "extractor_formats/office_package.h"
#include "extractor_formats/office_readers.h"
#include "extractor_formats/package_parts.h"
#include "extractor_formats/xml_pull.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kParseError = "DOCX parse error: ";
constexpr std::string_view kDocxNoText = "DOCX contains no extractable text";

// Element names from the root down, as the reader keeps them.
using Stack = std::vector<std::string_view>;

bool path_is(const Stack& stack, std::initializer_list<std::string_view> tail) {
  // Below the root element (whatever its name): body, then `tail`.
  if (stack.size() != tail.size() + 2 || stack[1] != "body") return false;
  return std::equal(tail.begin(), tail.end(), stack.begin() + 2);
}

// The path of an element that just ended (or an empty one), the element's
// own name last; appends what its end means.
void element_ended(const Stack& stack, TextSink& out) {
  const std::string_view local = stack.back();
  if (local == "p" && (path_is(stack, {"p"}) || path_is(stack, {"tbl", "tr", "tc", "p"}))) {
    out.append("\n");
  } else if (local == "tc" && path_is(stack, {"tbl", "tr", "tc"})) {
    out.append("\t");
  } else if (local == "tr" && path_is(stack, {"tbl", "tr"})) {
    out.append("\n");
  }
}

bool takes_text(const Stack& stack) {
  return path_is(stack, {"p", "r", "t"}) || path_is(stack, {"tbl", "tr", "tc", "p", "r", "t"});
}

}  // namespace

Result<ExtractedText> read_docx_text(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return fail(std::string(kParseError) + "the file is not a readable ZIP archive");
  const std::string main_part = office_main_part(*archive, "word/document.xml");
  const auto xml = read_zip_text(*archive, main_part);
  if (!xml) return fail(std::string(kParseError) + "the package has no readable main part " + main_part);

  TextSink out;
  // libxml2's nesting limit bounds the stack.
  Stack stack;
  XmlPull reader(*xml);
  for (auto event = reader.next(); event != XmlPull::Event::kDone && !out.full(); event = reader.next()) {
    switch (event) {
      case XmlPull::Event::kStart:
        stack.push_back(reader.local_name());
        break;
      case XmlPull::Event::kEmpty:
        stack.push_back(reader.local_name());
        element_ended(stack, out);
        stack.pop_back();
        break;
      case XmlPull::Event::kEnd:
        if (stack.empty()) break;
        element_ended(stack, out);
        stack.pop_back();
        break;
      case XmlPull::Event::kText:
        if (takes_text(stack)) out.append(reader.text());
        break;
      case XmlPull::Event::kDone:
        break;
    }
  }
  if (text::trim_white_space(out.text()).empty()) return fail(std::string(kDocxNoText));
  ExtractedText extracted;
  extracted.truncated = out.full();
  extracted.text = out.take();
  return extracted;
}

}  // namespace kestro::extractor
