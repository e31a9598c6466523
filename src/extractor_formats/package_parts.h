// The pieces the readers of ZIP-and-XML formats share: package
// relationships, part names relative to a folder, the text of a presentation
// slide, repeat counts, page sections, and an output text that stops at the
// extraction layer's size bound.
//
// Pure functions and plain records; any thread. None of them fails: a
// missing attribute or an XML error gives nothing or what was gathered
// before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/extracted_text.h"

namespace kestro::extractor {

// One entry of a package relationships part.
struct Relationship {
  std::string id;
  std::string target;  // as written
  std::string type;    // empty when absent
  friend bool operator==(const Relationship&, const Relationship&) = default;
};

// The archive member that `href` names relative to the folder `base_dir`:
// the fragment dropped, percent escapes decoded, "." and ".." applied; an
// href starting with "/" starts at the archive's root.
std::string resolve_part_path(std::string_view base_dir, std::string_view href);

// The folder of a part name ("ppt/slides" for "ppt/slides/slide1.xml";
// empty for a name without "/").
std::string_view part_folder(std::string_view part_name);

// The relationships part of a part: "ppt/_rels/presentation.xml.rels" for
// "ppt/presentation.xml", "_rels/.rels" style for a part at the root.
std::string relationships_part_name(std::string_view part_name);

// The Relationship elements that have an Id and a Target, in order.
std::vector<Relationship> parse_relationships(std::string_view xml);

// The text of a slide (or notes page) in DrawingML: text runs, a line per
// paragraph, line breaks kept, fields such as slide numbers left out.
std::string slide_text(std::string_view xml);

// An optional "+" and decimal digits, within 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);

// Appends `text` trimmed of white space as a section of its own: "\n\n"
// before it when output is not empty, and a page mark at its start when
// asked. A blank text changes nothing.
void append_section(std::string& output, std::vector<PageStart>& marks, std::string_view text, bool record_mark,
                    std::uint32_t page);

// A growing output text that never passes `limit` bytes: what does not fit
// is cut at a character boundary and the sink is marked full (truncated).
class TextSink {
 public:
  explicit TextSink(std::size_t limit = kMaxTextBytes) : limit_(limit) {}

  // False once the sink is full.
  bool append(std::string_view piece);
  // `piece` `count` times over, in time proportional to what is written.
  bool append_repeated(std::string_view piece, std::uint64_t count);

  bool full() const { return full_; }
  std::size_t size() const { return text_.size(); }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t limit_;
  bool full_ = false;
};

}  // namespace kestro::extractor
