#include "vault/chunker.h"

#include <utility>

#include "db/sqlite.h"
#include "text/unicode.h"
#include "vault/index_stage_times.h"

namespace kestro::vault {
namespace {

constexpr std::string_view kParagraphBreak = "\n\n";

// The trimmed part of text[start, end), as a slice of the whole text; length
// 0 when it is blank.
SentenceSlice trimmed_slice(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view part = text.substr(start, end - start);
  const std::string_view trimmed = text::trim_white_space(part);
  if (trimmed.empty()) return {start, 0};
  return {start + static_cast<std::size_t>(trimmed.data() - part.data()), trimmed.size()};
}

bool ends_sentence(char c) { return c == '.' || c == '!' || c == '?'; }

// The sentences of the paragraph text[start, end): a sentence ends right
// after '.', '!' or '?' when a blank (U+0020) or a line feed follows, or
// when the mark is the paragraph's last character. The marks and both
// followers are ASCII, so a byte scan never stops inside a character.
std::vector<SentenceSlice> split_sentences(std::string_view text, std::size_t start, std::size_t end) {
  std::vector<SentenceSlice> sentences;
  std::size_t from = start;
  auto add = [&](std::size_t to) {
    const SentenceSlice slice = trimmed_slice(text, from, to);
    if (slice.length > 0) sentences.push_back(slice);
    from = to;
  };
  for (std::size_t i = start; i < end; ++i) {
    if (!ends_sentence(text[i])) continue;
    if (i + 1 == end || text[i + 1] == ' ' || text[i + 1] == '\n') add(i + 1);
  }
  if (from < end) add(end);
  return sentences;
}

// The pieces of the text: its paragraphs, the sentences of a paragraph over
// the limit, the word runs of a sentence over the limit; offsets in the text.
std::vector<TextPiece> collect_pieces(std::string_view text) {
  std::vector<TextPiece> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(kParagraphBreak, start);
    const std::size_t end = found == std::string_view::npos ? text.size() : found;
    const SentenceSlice paragraph = trimmed_slice(text, start, end);
    if (paragraph.length > 0 && paragraph.length <= kChunkLimit) {
      pieces.push_back({paragraph.start, std::string(text.substr(paragraph.start, paragraph.length))});
    } else if (paragraph.length > 0) {
      const auto sentences = split_sentences(text, paragraph.start, paragraph.start + paragraph.length);
      for (auto& piece : collect_sentence_pieces(text, sentences, paragraph.start)) {
        piece.offset += paragraph.start;
        pieces.push_back(std::move(piece));
      }
    }
    if (found == std::string_view::npos) break;
    start = found + kParagraphBreak.size();
  }
  return pieces;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of a finished chunk that the next one begins with: at most the
// last kChunkOverlap bytes, from a character boundary, and from the word
// after the first blank in them; a buffer within kChunkOverlap bytes is
// carried whole.
std::string carried_tail(const std::string& buffer) {
  if (buffer.size() <= kChunkOverlap) return buffer;
  std::size_t from = buffer.size() - kChunkOverlap;
  while (from < buffer.size() && is_continuation_byte(buffer[from])) ++from;
  std::string_view tail = std::string_view(buffer).substr(from);
  if (const std::size_t blank = tail.find(' '); blank != std::string_view::npos) {
    tail.remove_prefix(blank + 1);
  }
  return std::string(tail);
}

constexpr std::string_view kInsertChunkSql =
    "INSERT INTO document_chunks (doc_id, content, chunk_index, page) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

std::vector<TextPiece> chunk_text_with_offsets(std::string_view text) {
  std::vector<TextPiece> chunks;
  std::string buffer;
  std::size_t offset = 0;
  auto emit = [&] {
    const std::string_view trimmed = text::trim_white_space(buffer);
    if (!trimmed.empty()) chunks.push_back({offset, std::string(trimmed)});
  };
  for (auto& piece : collect_pieces(text)) {
    if (buffer.empty()) {
      offset = piece.offset;
      buffer = std::move(piece.text);
    } else if (buffer.size() + 1 + piece.text.size() <= kChunkLimit) {
      buffer.push_back('\n');
      buffer += piece.text;
    } else {
      emit();
      buffer = carried_tail(buffer);
      if (!buffer.empty()) buffer.push_back('\n');
      offset = piece.offset;
      buffer += piece.text;
    }
  }
  emit();
  return chunks;
}

std::vector<TextChunk> chunk_text(std::string_view text, std::span<const PageStart> page_starts) {
  return assign_chunk_pages(chunk_text_with_offsets(text), page_starts);
}

ExtractedText join_pages(std::span<const std::pair<std::uint32_t, std::string>> pages) {
  ExtractedText out;
  for (const auto& [page, page_text] : pages) {
    const std::string_view trimmed = text::trim_white_space(page_text);
    if (trimmed.empty()) continue;
    if (!out.text.empty()) out.text += kParagraphBreak;
    out.page_starts.push_back({out.text.size(), page});
    out.text += trimmed;
  }
  return out;
}

Status store_document_chunks(db::Connection& connection, const ExtractedText& extracted, std::int64_t doc_id) {
  std::vector<TextChunk> chunks;
  {
    IndexStage stage(kStageChunk);
    chunks = chunk_text(extracted.text, extracted.page_starts);
  }
  return insert_document_chunks(connection, chunks, doc_id, 0);
}

Status insert_document_chunks(db::Connection& connection, std::span<const TextChunk> chunks, std::int64_t doc_id,
                              std::int64_t first_index) {
  std::int64_t index = first_index;
  for (const TextChunk& chunk : chunks) {
    std::optional<std::int64_t> page;
    if (chunk.page) page = *chunk.page;
    KESTRO_TRY_STATUS(connection.execute(kInsertChunkSql, doc_id, chunk.content, index, page));
    ++index;
  }
  return ok();
}

}  // namespace kestro::vault
