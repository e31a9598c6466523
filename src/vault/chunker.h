// The chunker: a document's text cut into passages of about 2 KB that follow
// its paragraphs and sentences, each overlapping the one before by up to 200
// bytes and knowing the page it starts on; the joining of per-page texts into
// one text with page starts; and the storing of one document's chunks.
//
// chunk_text and join_pages are pure and callable from any thread.
// store_document_chunks blocks on the connection it is handed (run it on the
// blocking pool). Lengths and offsets are UTF-8 bytes; white space is the
// Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "extractor/extracted_text.h"
#include "vault/chunk_pieces.h"

namespace kestro::db {
class Connection;
}

namespace kestro::vault {

using extractor::ExtractedText;

// The end of a chunk carried into the next one is at most this many bytes.
inline constexpr std::size_t kChunkOverlap = 200;

// The text's chunks in order, each with the page its first new piece lies on
// (none when `page_starts` is empty). No chunk for a text of white space
// only. A chunk holds at most kChunkLimit bytes, or kChunkOverlap + 1 +
// kChunkLimit when it begins with a carried tail, or the length of a single
// word longer than the limit.
std::vector<TextChunk> chunk_text(std::string_view text, std::span<const PageStart> page_starts);

// The chunks with the byte offset each one's first new piece has in the text
// (the offset chunk_text gives its page from).
std::vector<TextPiece> chunk_text_with_offsets(std::string_view text);

// chunk_text's chunks, each with where the pages' texts begin inside it
// (what lets a citation name the page a matched word lies on). The words of
// an over-long sentence, whose white space a chunk collapses, are placed by
// finding each again in the text.
std::vector<PagedChunk> chunk_text_with_page_starts(std::string_view text, std::span<const PageStart> page_starts);

// The non-blank pages, trimmed, joined by "\n\n", each with a page start at
// its first byte. Blank pages get no page start. truncated is false.
ExtractedText join_pages(std::span<const std::pair<std::uint32_t, std::string>> pages);

// Chunks the text and inserts the chunks of document `doc_id` with indexes
// from 0, one statement each, on `connection` (a transaction the caller holds
// encloses them, if any), each with its page and its page starts (as JSON
// [[offset, page], ...], NULL for a text without pages). Stops at the first
// failing insert with the database's error text; the chunks inserted before
// it stay.
Status store_document_chunks(db::Connection& connection, const ExtractedText& extracted, std::int64_t doc_id);

// Inserts chunks of document `doc_id` in order with indexes from
// `first_index` (after the chunks it already has), as store_document_chunks
// does.
Status insert_document_chunks(db::Connection& connection, std::span<const PagedChunk> chunks, std::int64_t doc_id,
                              std::int64_t first_index);

}  // namespace kestro::vault
