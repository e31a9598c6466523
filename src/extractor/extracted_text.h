// The text of one document as every reader delivers it, and the size bound
// that keeps one hostile file from filling memory.
//
// Plain records and pure functions; any thread. Offsets and sizes are UTF-8
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestro::extractor {

// Where one page's text begins inside a document text.
struct PageStart {
  std::uint64_t offset = 0;
  std::uint32_t page = 0;
  friend bool operator==(const PageStart&, const PageStart&) = default;
};

// A document's plain text. `page_starts` are ascending by offset (empty for
// formats without pages); `truncated` says the reader stopped early (a
// caller's cap, or the size bound below).
struct ExtractedText {
  std::string text;
  std::vector<PageStart> page_starts;
  bool truncated = false;
  friend bool operator==(const ExtractedText&, const ExtractedText&) = default;
};

// No reader hands back more text than this: one document's text is held
// whole in memory by the chunker and the commands.
inline constexpr std::size_t kMaxTextBytes = std::size_t{256} << 20;

// The length of the longest prefix of `text` of at most `limit` bytes that
// ends on a character boundary (a continuation byte never starts a cut).
std::size_t text_cut_point(const std::string& text, std::size_t limit);

// Cuts the text to at most `limit` bytes on a character boundary, drops the
// page starts past the cut and sets truncated; a text within the limit is
// left as it is. Returns whether it cut.
bool limit_extracted_text(ExtractedText& extracted, std::size_t limit = kMaxTextBytes);

}  // namespace kestro::extractor
