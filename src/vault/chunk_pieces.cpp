/*
 * Cuts over-long text into pieces within the chunk limit and finds the page each chunk starts on.
 * Sentences pass through collect_sentence_pieces, which sends only the long ones to
 * split_words_into_chunks and shifts the resulting offsets. assign_chunk_pages then looks up each
 * offset, so offsets and page starts must be measured in the same text.
 */
#include "vault/chunk_pieces.h"

#include <algorithm>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kestro::vault {
namespace {

// The end of the code point that starts at `i`, and whether it is white
// space. A malformed byte counts as a one-byte non-space, so words keep it.
std::pair<std::size_t, bool> next_code_point(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto pos = static_cast<std::int32_t>(i);
  const auto len = static_cast<std::int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(p, pos, len, c);
  // U8_NEXT gives a negative value for malformed input, which must be ruled out before the white
  // space lookup.
  return {static_cast<std::size_t>(pos), c >= 0 && u_isUWhiteSpace(c)};
}

}  // namespace

std::vector<TextPiece> split_words_into_chunks(std::string_view sentence) {
  std::vector<TextPiece> pieces;
  TextPiece current;
  std::size_t i = 0;
  while (i < sentence.size()) {
    auto [next, space] = next_code_point(sentence, i);
    if (space) {
      i = next;
      continue;
    }
    const std::size_t start = i;
    while (next < sentence.size()) {
      auto [after, is_space] = next_code_point(sentence, next);
      if (is_space) break;
      next = after;
    }
    const std::string_view word = sentence.substr(start, next - start);
    i = next;
    // The first word of a piece is taken without a limit check, which is how a word longer than
    // the limit stays whole.
    if (current.text.empty()) {
      current.offset = start;
      current.text.assign(word);
    } else if (current.text.size() + 1 + word.size() <= kChunkLimit) {
      current.text.push_back(' ');
      current.text.append(word);
    } else {
      pieces.push_back(std::move(current));
      current = TextPiece{start, std::string(word)};
    }
  }
  if (!current.text.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<TextPiece> collect_sentence_pieces(std::string_view text, std::span<const SentenceSlice> sentences,
                                               std::size_t paragraph_start) {
  std::vector<TextPiece> pieces;
  pieces.reserve(sentences.size());
  for (const auto& slice : sentences) {
    // The start is checked before the subtraction so that it cannot wrap, and comparing the length
    // with the remainder avoids an overflowing start + length.
    if (slice.start < paragraph_start || slice.start > text.size() || slice.length > text.size() - slice.start) {
      continue;
    }
    const std::string_view sentence = text.substr(slice.start, slice.length);
    const std::size_t base = slice.start - paragraph_start;
    if (sentence.size() <= kChunkLimit) {
      pieces.push_back({base, std::string(sentence)});
      continue;
    }
    for (auto& piece : split_words_into_chunks(sentence)) {
      // The splitter counts from the sentence start; adding base makes the offset relative to the
      // paragraph.
      piece.offset += base;
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

std::optional<std::uint32_t> page_of_offset(std::span<const PageStart> pages, std::uint64_t offset) {
  if (pages.empty()) return std::nullopt;
  // Finds the first page start beyond the offset; the one before it is the page. With starts 0,
  // 1000 and 2500, offset 999 gives the first page and 1000 the second.
  const auto after = std::upper_bound(pages.begin(), pages.end(), offset,
                                      [](std::uint64_t value, const PageStart& start) { return value < start.offset; });
  // Nothing precedes the first entry, so stepping back from it would leave the table.
  if (after == pages.begin()) return pages.front().page;
  return std::prev(after)->page;
}

std::vector<TextChunk> assign_chunk_pages(std::vector<TextPiece>&& chunks, std::span<const PageStart> pages) {
  std::vector<TextPiece> consumed = std::move(chunks);
  std::vector<TextChunk> out;
  out.reserve(consumed.size());
  for (auto& chunk : consumed) {
    // Only the text is moved out; the offset is a separate member and still valid for the lookup.
    out.push_back({std::move(chunk.text), page_of_offset(pages, chunk.offset)});
  }
  return out;
}

}  // namespace kestro::vault
