/*
 * Shared steps for reading zipped documents: turning references into member names, pulling
 * relationships and slide text out of XML in one forward pass, and joining text under a byte
 * limit. The XML walks keep whatever they gathered when the reader reports its end. Only TextSink
 * holds state between calls; once it has cut a piece it refuses all later ones, so its text stays
 * an unbroken prefix of what was offered.
 */
#include "extractor_formats/package_parts.h"

#include <limits>

#include "base/hex.h"
#include "extractor/package_transforms.h"
#include "extractor_formats/xml_pull.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

// The length of the longest prefix of `piece` of at most `room` bytes that
// does not split a character.
std::size_t fitting_prefix(std::string_view piece, std::size_t room) {
  // This check also keeps piece[cut] below in range, since cut starts at room.
  if (room >= piece.size()) return piece.size();
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0u) == 0x80u) --cut;
  // With "a" followed by a three-byte character and room 3, cut steps back from 3 over two
  // continuation bytes to the lead byte at 1, and only "a" is kept.
  return cut;
}

}  // namespace

// With base "OPS/text", the href "../img/a%20b.png#x" gives "OPS/img/a b.png". The fragment goes
// before decoding, so an encoded "%23" stays part of the name.
std::string resolve_part_path(std::string_view base_dir, std::string_view href) {
  if (const auto hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
  const std::string decoded = percent_decode(href, PercentDecoded::kValidUtf8);
  std::vector<std::string_view> segments;
  // A leading slash means the package root, so the base folder is left out.
  if (!decoded.starts_with('/')) segments = split_path_segments(base_dir);
  for (const auto segment : split_path_segments(decoded)) {
    if (segment == ".") continue;
    if (segment == "..") {
      // Climbing above the root is ignored, so the result never begins with "..".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string path;
  for (const auto segment : segments) {
    if (!path.empty()) path.push_back('/');
    path.append(segment);
  }
  return path;
}

// The result is a view into the argument, which must outlive it; a part at the root has an empty
// folder.
std::string_view part_folder(std::string_view part_name) {
  const auto slash = part_name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part_name.substr(0, slash);
}

// "ppt/slides/slide1.xml" gives "ppt/slides/_rels/slide1.xml.rels".
std::string relationships_part_name(std::string_view part_name) {
  const auto slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part_name) + ".rels";
  return std::string(part_name.substr(0, slash)) + "/_rels/" + std::string(part_name.substr(slash + 1)) + ".rels";
}

std::vector<Relationship> parse_relationships(std::string_view xml) {
  std::vector<Relationship> relationships;
  XmlPull xml_reader(xml);
  for (auto event = xml_reader.next(); event != XmlPull::Event::kDone; event = xml_reader.next()) {
    if ((event != XmlPull::Event::kStart && event != XmlPull::Event::kEmpty) ||
        xml_reader.local_name() != "Relationship") {
      continue;
    }
    auto id = attribute_value(xml_reader, "Id");
    auto target = attribute_value(xml_reader, "Target");
    if (!id || !target) continue;
    // Document order is kept, as callers take the first match. A missing type becomes empty and
    // the entry stays.
    relationships.push_back({std::move(*id), std::move(*target), attribute_value(xml_reader, "Type").value_or("")});
  }
  return relationships;
}

std::string slide_text(std::string_view xml) {
  std::string out;
  std::size_t field_depth = 0;
  bool in_run = false;
  XmlPull xml_reader(xml);
  for (auto event = xml_reader.next(); event != XmlPull::Event::kDone; event = xml_reader.next()) {
    const std::string_view local = xml_reader.local_name();
    switch (event) {
      case XmlPull::Event::kStart:
        if (local == "fld") ++field_depth;
        if (local == "t") in_run = true;
        break;
      case XmlPull::Event::kEnd:
        // The guard keeps the unsigned depth from wrapping, which would silence the rest of the
        // slide.
        if (local == "fld" && field_depth > 0) --field_depth;
        if (local == "t") in_run = false;
        // Empty paragraphs add no blank lines, and a break just before the paragraph's end is not
        // doubled.
        if (local == "p" && !out.empty() && out.back() != '\n') out.push_back('\n');
        break;
      case XmlPull::Event::kEmpty:
        if (local == "br") out.push_back('\n');
        break;
      case XmlPull::Event::kText:
        // Text inside a field, at any nesting depth, is left out.
        if (in_run && field_depth == 0) out.append(xml_reader.text());
        break;
      case XmlPull::Event::kDone:
        break;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: 1844674407370955161 may still take a 5, giving the largest 64-bit
    // value, but not a 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void append_section(std::string& output, std::vector<PageStart>& marks, std::string_view text, bool record_mark,
                    std::uint32_t page) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return;
  if (!output.empty()) output.append("\n\n");
  // The mark is taken after the separator: following 8 bytes of text, the next section is marked
  // at 10.
  if (record_mark) marks.push_back({output.size(), page});
  output.append(trimmed);
}

bool TextSink::append(std::string_view piece) {
  if (full_) return false;
  // Cannot wrap, because both append methods keep the text within the limit.
  const std::size_t room = limit_ - text_.size();
  if (piece.size() <= room) {
    text_.append(piece);
    return true;
  }
  text_.append(piece.substr(0, fitting_prefix(piece, room)));
  full_ = true;
  return false;
}

bool TextSink::append_repeated(std::string_view piece, std::uint64_t count) {
  if (full_) return false;
  if (piece.empty() || count == 0) return true;
  const std::size_t room = limit_ - text_.size();
  // Capping by the room first keeps the product below from overflowing, however large the count.
  const std::uint64_t whole = std::min<std::uint64_t>(count, room / piece.size());
  const std::size_t start = text_.size();
  const std::size_t total = static_cast<std::size_t>(whole) * piece.size();
  if (whole > 0) {
    // Doubling copies inside a buffer reserved up front, so the source of
    // each copy never moves.
    text_.reserve(start + total);
    text_.append(piece);
    // For "7\t" with room 11, five copies fit and the length grows 2, 4, 8, 10.
    while (text_.size() - start < total) {
      const std::size_t done = text_.size() - start;
      text_.append(text_.data() + start, std::min(done, total - done));
    }
  }
  if (whole == count) return true;
  // Less than one piece of room is left, so this adds what fits, marks the sink full and returns
  // false.
  return append(piece);
}

}  // namespace kestro::extractor
