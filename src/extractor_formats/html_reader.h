// Saved web pages, mail bodies and e-book chapters as plain text: the
// page's character encoding, and the markup turned into lines.
//
// Pure; any thread. Neither function fails: the parser recovers from any
// markup, and malformed bytes become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::extractor {

// Markup nested deeper than this is not parsed: the parser's time grows with
// tags times nesting depth, so a page of endless unclosed elements would hold
// a core for minutes.
inline constexpr std::size_t kMaxHtmlNesting = 4096;
// An element keeps at most this many attributes: the parser checks each new
// attribute against the element's others, and the text needs none of them.
inline constexpr std::size_t kMaxHtmlAttributes = 100;

// A saved page's bytes as text: a byte-order mark decides alone; else the
// first "charset=" among the first 2,048 bytes when it names a known
// encoding; else UTF-8 when the bytes are valid UTF-8, else windows-1252.
std::string decode_html_bytes(std::string_view bytes);

// The deepest element nesting the markup asks for, told by a linear scan
// without parsing (void elements, self-closed tags and elements that close
// themselves do not nest; raw text and comments are passed over).
std::size_t measure_html_nesting(std::string_view html);

// The page's readable text: scripts, styles and other non-content dropped,
// block elements on lines of their own, runs of white space as one blank,
// cell contents separated by tabs. Markup nested deeper than
// kMaxHtmlNesting gives the empty text.
std::string html_to_text(std::string_view html);

// How many documents html_to_text has handed to the parser in this process.
std::uint64_t html_parse_count();

}  // namespace kestro::extractor
