// Small transforms the document readers apply to package paths, entry names
// and text lines. Pure functions, callable from any thread; results that are
// slices borrow from the input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::extractor {

// The non-empty "/"-separated segments of a directory path inside a package,
// in order ("/a//b/" gives "a", "b").
std::vector<std::string_view> split_path_segments(std::string_view path);

// The text's lines: cut at every "\n" (a "\r" just before it goes too; no
// empty line after a final "\n"), each without trailing Unicode white space.
std::vector<std::string_view> collect_trimmed_lines(std::string_view text);

struct SlideEntry {
  std::uint32_t number = 0;
  std::string name;
  friend bool operator==(const SlideEntry&, const SlideEntry&) = default;
};

// The slide number of a presentation entry name "ppt/slides/slide<N>.xml",
// N an unsigned 32-bit decimal with an optional leading "+"; nothing for any
// other name (layouts, upper-case suffixes, signs, overflow).
std::optional<std::uint32_t> slide_number(std::string_view entry_name);

// The slides among the package's entry names, in entry order.
std::vector<SlideEntry> collect_slide_entries(std::span<const std::string> entry_names);

}  // namespace kestro::extractor
