/*
 * Splits package paths and text into slices of the input, and picks slide entries out of a
 * package's names by parsing the number in them. The line splitter hands each raw line to a
 * trimming helper that decodes UTF-8 from the end backwards. The slide collector keeps just the
 * names for which the number parser gives a value, so the parser alone decides what counts as a
 * slide.
 */
#include "extractor/package_transforms.h"

#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kestro::extractor {
namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kSlideSuffix = ".xml";
// Prefix and suffix alone; a slide name is longer.
constexpr std::size_t kSlideNameMinExclusive = 20;

// `line` without trailing Unicode white space; a malformed byte ends the trim.
std::string_view trim_end(std::string_view line) {
  // ICU's macro works on unsigned bytes and a signed 32-bit index, hence the casts here and below.
  const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
  std::size_t end = line.size();
  while (end > 0) {
    // Step back to the lead byte of the last character, then decode forward.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (p[start] & 0xC0u) == 0x80u) --start;
    auto pos = static_cast<std::int32_t>(start);
    UChar32 c = 0;
    U8_NEXT(p, pos, static_cast<std::int32_t>(end), c);
    // The position test catches a sequence that decodes but stops short of the end, such as a
    // character followed by a stray continuation byte.
    if (c < 0 || static_cast<std::size_t>(pos) != end || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return line.substr(0, end);
}

}  // namespace

std::vector<std::string_view> split_path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // A path ending in "/" leaves start equal to the size; that pass finds an empty segment, adds
  // nothing and leaves through the break.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) segments.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::vector<std::string_view> collect_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Taken before end is clamped, while npos still tells a last line without a feed from one with
    // it.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Just the "\r" of a "\r\n" pair goes here; one at the very end of the text is white space to
    // trim_end() and goes there.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(trim_end(line));
    start = next;
  }
  return lines;
}

std::optional<std::uint32_t> slide_number(std::string_view name) {
  if (name.size() <= kSlideNameMinExclusive || !name.starts_with(kSlidePrefix) || !name.ends_with(kSlideSuffix)) {
    return std::nullopt;
  }
  // The length check above guarantees at least one character between the 16-byte prefix and the
  // 4-byte suffix, so the subtraction cannot wrap.
  std::string_view digits = name.substr(kSlidePrefix.size(), name.size() - kSlidePrefix.size() - kSlideSuffix.size());
  // One sign at most: in "++7" the second "+" fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked after each digit, so value stays below 2^32 and the next step cannot overflow 64
    // bits, however long the digits run.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<SlideEntry> collect_slide_entries(std::span<const std::string> entry_names) {
  std::vector<SlideEntry> slides;
  for (const auto& name : entry_names) {
    // The name is copied, so the entries outlive the span. Names with equal numbers, such as
    // slide7 and slide007, are both kept.
    if (auto number = slide_number(name)) slides.push_back({*number, name});
  }
  return slides;
}

}  // namespace kestro::extractor
