// The pieces the chunker assembles chunks from: word runs of an over-long
// sentence, the sentence pieces of an over-long paragraph, and the page each
// finished chunk starts on.
//
// Pure functions, callable from any thread. Lengths and offsets are UTF-8
// bytes; white space is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/extracted_text.h"

namespace kestro::vault {

using extractor::PageStart;

// Chunks (and the pieces they are made of) stay within this many bytes; a
// single longer word is never cut.
inline constexpr std::size_t kChunkLimit = 2048;

// A piece of text and the byte offset of its first byte in the text it was
// cut from (which text is said by each function).
struct TextPiece {
  std::size_t offset = 0;
  std::string text;
  friend bool operator==(const TextPiece&, const TextPiece&) = default;
};

// A finished chunk with the page it starts on (none for texts without pages).
struct TextChunk {
  std::string content;
  std::optional<std::uint32_t> page;
  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

// A finished chunk with where each page's text begins inside its content:
// offsets ascending, the first at 0 (the page the content's first byte lies
// on, which for a carried tail may come before `chunk.page`). Empty for a
// text without pages.
struct PagedChunk {
  TextChunk chunk;
  std::vector<PageStart> page_starts;
  friend bool operator==(const PagedChunk&, const PagedChunk&) = default;
};

// One sentence of a paragraph: its start in the whole text and its length.
struct SentenceSlice {
  std::size_t start = 0;
  std::size_t length = 0;
};

// The sentence's white-space-separated words joined by single blanks into
// pieces of at most kChunkLimit bytes (a word that alone exceeds the limit is
// a piece of its own); each piece's offset is that of its first word within
// the sentence. An empty or all-blank sentence gives no piece.
std::vector<TextPiece> split_words_into_chunks(std::string_view sentence);

// The pieces of an over-long paragraph's sentences, in order, with offsets
// relative to the paragraph: a sentence of at most kChunkLimit bytes is one
// piece, copied whole; a longer one gives the pieces of
// split_words_into_chunks, rebased onto the sentence's offset. `text` is the
// whole text the slices index; a slice that does not lie within it after
// `paragraph_start` is skipped.
std::vector<TextPiece> collect_sentence_pieces(std::string_view text, std::span<const SentenceSlice> sentences,
                                               std::size_t paragraph_start);

// The page of a chunk starting at `offset`: the page of the last page start
// at or before it, the first page for a chunk before every page start, none
// for an empty table. `pages` is ascending by offset.
std::optional<std::uint32_t> page_of_offset(std::span<const PageStart> pages, std::uint64_t offset);

// One chunk per piece, in order, with its page.
std::vector<TextChunk> assign_chunk_pages(std::vector<TextPiece>&& chunks, std::span<const PageStart> pages);

}  // namespace kestro::vault
