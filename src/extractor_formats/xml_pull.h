// A forward-only reader of the XML parts inside office packages and e-books,
// over libxml2's text reader.
//
// Outside files are hostile: nothing is fetched from the network, no DTD is
// loaded, entity substitution is off (only character references and the five
// predefined entities resolve, so nested entity definitions cannot multiply
// a small part into gigabytes) and libxml2's nesting limit stays in force.
// The first XML error ends the walk quietly: every event read before it
// stays valid. One reader per thread; nothing is shared between readers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::extractor {

class XmlPull {
 public:
  enum class Event {
    kStart,  // an element with content follows
    kEmpty,  // an element written as <name/>: no matching kEnd
    kEnd,
    kText,  // character data, white space included, references resolved
    kDone,  // the end of the part, or its first error
  };

  // `xml` is read as UTF-8 whatever its declaration says, and must outlive
  // the reader.
  explicit XmlPull(std::string_view xml);
  ~XmlPull();
  XmlPull(const XmlPull&) = delete;
  XmlPull& operator=(const XmlPull&) = delete;

  Event next();

  // Of the current element (start, empty or end): the name as written, and
  // the part after its first ":". Names stay valid as long as the reader.
  std::string_view name() const;
  std::string_view local_name() const;
  // Of the current text event, valid until the next call of next().
  std::string_view text() const;

  // The value of the current element's attribute of exactly this qualified
  // name ("r:id", "text:c"), references resolved; nothing when absent.
  std::optional<std::string> attribute(std::string_view qualified_name) const;

  // Whether the walk ended at an error rather than at the end of the part.
  bool failed() const { return failed_; }

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
  bool failed_ = false;
  bool done_ = false;
};

// The attribute of the reader's current element (see XmlPull::attribute).
std::optional<std::string> attribute_value(const XmlPull& element, std::string_view qualified_name);

}  // namespace kestro::extractor
