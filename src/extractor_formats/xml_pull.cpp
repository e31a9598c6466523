/*
 * Wraps libxml2's text reader as a pull loop: each next() advances to the following element or
 * text node, caches views of it in the private Reader and returns an event, and the accessors then
 * serve those views. attribute() instead asks libxml2 live, so it answers only while the cursor
 * stands on a start or empty element. Once done_ is set, by the end, an error or a failed
 * construction, next() returns kDone for good.
 */
#include "extractor_formats/xml_pull.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <mutex>

namespace kestro::extractor {
namespace {

// Reports can be dropped because a parse error also shows as a negative result of
// xmlTextReaderRead, which next() turns into failed_.
void ignore_error(void*, xmlErrorPtr) {}

// libxml2 sets up its global tables on first use; doing it once, before any
// thread parses, keeps that first use from racing.
void init_libxml_once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string_view view(const xmlChar* s) {
  // Building a string_view from a null pointer is undefined, so a missing name or value becomes an
  // empty view.
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Network off, DTD neither loaded nor used for defaults or validation,
// entities left unsubstituted, the declared encoding ignored, no messages.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;

}  // namespace

struct XmlPull::Reader {
  xmlTextReaderPtr reader = nullptr;
  std::string_view name;
  std::string_view local;
  std::string_view text;
  ~Reader() {
    if (reader) xmlFreeTextReader(reader);
  }
};

XmlPull::XmlPull(std::string_view xml) : reader_(std::make_unique<Reader>()) {
  init_libxml_once();
  // libxml2 takes the length as an int; without the cut, a larger size would not survive the cast
  // below.
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) xml = xml.substr(0, INT_MAX);
  reader_->reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", kParseOptions);
  if (!reader_->reader) {
    failed_ = true;
    done_ = true;
    return;
  }
  xmlTextReaderSetStructuredErrorHandler(reader_->reader, ignore_error, nullptr);
}

XmlPull::~XmlPull() = default;

XmlPull::Event XmlPull::next() {
  while (!done_) {
    const int r = xmlTextReaderRead(reader_->reader);
    if (r != 1) {
      // A result of 0 is the regular end and a negative one an error; both stop the walk, but only
      // the second counts as failed.
      failed_ = r < 0;
      done_ = true;
      break;
    }
    xmlTextReaderPtr rd = reader_->reader;
    switch (xmlTextReaderNodeType(rd)) {
      case XML_READER_TYPE_ELEMENT:
      case XML_READER_TYPE_END_ELEMENT: {
        const bool end = xmlTextReaderNodeType(rd) == XML_READER_TYPE_END_ELEMENT;
        reader_->name = view(xmlTextReaderConstName(rd));
        // Only the first colon splits: "w:t" gives "t", "a:b:c" gives "b:c", and a name without a
        // colon is its own local name.
        const auto colon = reader_->name.find(':');
        reader_->local = colon == std::string_view::npos ? reader_->name : reader_->name.substr(colon + 1);
        if (end) return Event::kEnd;
        return xmlTextReaderIsEmptyElement(rd) == 1 ? Event::kEmpty : Event::kStart;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        reader_->text = view(xmlTextReaderConstValue(rd));
        return Event::kText;
      default:
        // CDATA sections, comments, processing instructions and references
        // to entities a DTD declared add nothing.
        break;
    }
  }
  return Event::kDone;
}

std::string_view XmlPull::name() const { return reader_->name; }
std::string_view XmlPull::local_name() const { return reader_->local; }
std::string_view XmlPull::text() const { return reader_->text; }

std::optional<std::string> XmlPull::attribute(std::string_view qualified_name) const {
  xmlTextReaderPtr rd = reader_->reader;
  // End elements and text carry no attributes to ask for, and after the walk has ended there is no
  // current element.
  if (done_ || !rd || xmlTextReaderNodeType(rd) != XML_READER_TYPE_ELEMENT) return std::nullopt;
  std::optional<std::string> value;
  if (xmlTextReaderMoveToFirstAttribute(rd) != 1) return std::nullopt;
  do {
    if (view(xmlTextReaderConstName(rd)) == qualified_name) {
      value = std::string(view(xmlTextReaderConstValue(rd)));
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(rd) == 1);
  // The search moved the shared cursor onto an attribute. Without this step back, the next
  // attribute() call would see a node that is not an element and find nothing.
  xmlTextReaderMoveToElement(rd);
  return value;
}

std::optional<std::string> attribute_value(const XmlPull& element, std::string_view qualified_name) {
  return element.attribute(qualified_name);
}

}  // namespace kestro::extractor
