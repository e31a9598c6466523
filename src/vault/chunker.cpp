#include "vault/chunker.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json/record.h"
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

// From byte `at` of a chunk on, its content copies the text from byte
// `source` (up to the next span's `at`).
struct SourceSpan {
  std::size_t at = 0;
  std::size_t source = 0;
};

// A chunk being assembled: its first new piece's offset, its content and
// where the content's parts come from in the text.
struct DraftChunk {
  std::size_t offset = 0;
  std::string content;
  std::vector<SourceSpan> spans;
};

// The spans of a piece placed at byte `at` of a chunk. A paragraph or a
// sentence is a slice of the text (one span); the word runs of an over-long
// sentence have their white space collapsed to single blanks, so each word
// is found again in the text from the piece's offset on (one span each).
void add_piece_spans(std::string_view text, const TextPiece& piece, std::size_t at, std::vector<SourceSpan>& spans) {
  if (text.substr(piece.offset, piece.text.size()) == piece.text) {
    spans.push_back({at, piece.offset});
    return;
  }
  std::size_t cursor = piece.offset;
  std::size_t word_start = 0;
  while (word_start < piece.text.size()) {
    const std::size_t word_end = std::min(piece.text.find(' ', word_start), piece.text.size());
    const std::string_view word = std::string_view(piece.text).substr(word_start, word_end - word_start);
    const std::size_t found = text.find(word, cursor);
    if (found == std::string_view::npos) return;
    spans.push_back({at + word_start, found});
    cursor = found + word.size();
    word_start = word_end + 1;
  }
}

// The spans of the bytes [from, from + length) of a chunk, renumbered from 0.
std::vector<SourceSpan> cut_spans(const std::vector<SourceSpan>& spans, std::size_t from, std::size_t length) {
  std::vector<SourceSpan> out;
  if (length == 0) return out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::size_t end = i + 1 < spans.size() ? spans[i + 1].at : std::string::npos;
    if (end <= from) continue;
    if (spans[i].at >= from + length) break;
    if (spans[i].at <= from) {
      out.push_back({0, spans[i].source + (from - spans[i].at)});
    } else {
      out.push_back({spans[i].at - from, spans[i].source});
    }
  }
  return out;
}

// Where each page's text begins in a chunk of `size` bytes: the page of each
// span's first byte, and every page start that falls inside a span.
std::vector<PageStart> content_page_starts(const std::vector<SourceSpan>& spans, std::size_t size,
                                           std::span<const PageStart> pages) {
  std::vector<PageStart> out;
  if (pages.empty()) return out;
  auto add = [&out](std::size_t at, std::uint32_t page) {
    if (out.empty() || out.back().page != page) out.push_back({at, page});
  };
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::size_t end = i + 1 < spans.size() ? spans[i + 1].at : size;
    const std::size_t source = spans[i].source;
    add(spans[i].at, *page_of_offset(pages, source));
    auto start = std::upper_bound(pages.begin(), pages.end(), source,
                                  [](std::uint64_t value, const PageStart& p) { return value < p.offset; });
    for (; start != pages.end() && start->offset - source < end - spans[i].at; ++start) {
      add(spans[i].at + static_cast<std::size_t>(start->offset - source), start->page);
    }
  }
  return out;
}

std::vector<DraftChunk> assemble_chunks(std::string_view text) {
  std::vector<DraftChunk> chunks;
  DraftChunk draft;
  auto emit = [&] {
    const std::string_view trimmed = text::trim_white_space(draft.content);
    if (trimmed.empty()) return;
    const auto lead = static_cast<std::size_t>(trimmed.data() - draft.content.data());
    chunks.push_back({draft.offset, std::string(trimmed), cut_spans(draft.spans, lead, trimmed.size())});
  };
  for (auto& piece : collect_pieces(text)) {
    if (draft.content.empty()) {
      draft.offset = piece.offset;
      draft.spans.clear();
      add_piece_spans(text, piece, 0, draft.spans);
      draft.content = std::move(piece.text);
    } else if (draft.content.size() + 1 + piece.text.size() <= kChunkLimit) {
      draft.content.push_back('\n');
      add_piece_spans(text, piece, draft.content.size(), draft.spans);
      draft.content += piece.text;
    } else {
      emit();
      std::string tail = carried_tail(draft.content);
      draft.spans = cut_spans(draft.spans, draft.content.size() - tail.size(), tail.size());
      draft.content = std::move(tail);
      if (!draft.content.empty()) draft.content.push_back('\n');
      draft.offset = piece.offset;
      add_piece_spans(text, piece, draft.content.size(), draft.spans);
      draft.content += piece.text;
    }
  }
  emit();
  return chunks;
}

// The page starts as stored: [[offset, page], ...]; NULL for none.
std::optional<std::string> page_starts_json(std::span<const PageStart> starts) {
  if (starts.empty()) return std::nullopt;
  json::Array pairs;
  for (const PageStart& start : starts) pairs.push_back(json::Array{start.offset, start.page});
  return json::Value(std::move(pairs)).dump();
}

constexpr std::string_view kInsertChunkSql =
    "INSERT INTO document_chunks (doc_id, content, chunk_index, page, page_starts) VALUES (?1, ?2, ?3, ?4, ?5)";

}  // namespace

std::vector<TextPiece> chunk_text_with_offsets(std::string_view text) {
  std::vector<TextPiece> chunks;
  for (DraftChunk& draft : assemble_chunks(text)) chunks.push_back({draft.offset, std::move(draft.content)});
  return chunks;
}

std::vector<TextChunk> chunk_text(std::string_view text, std::span<const PageStart> page_starts) {
  return assign_chunk_pages(chunk_text_with_offsets(text), page_starts);
}

std::vector<PagedChunk> chunk_text_with_page_starts(std::string_view text, std::span<const PageStart> page_starts) {
  std::vector<PagedChunk> chunks;
  for (DraftChunk& draft : assemble_chunks(text)) {
    std::vector<PageStart> starts = content_page_starts(draft.spans, draft.content.size(), page_starts);
    chunks.push_back({{std::move(draft.content), page_of_offset(page_starts, draft.offset)}, std::move(starts)});
  }
  return chunks;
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
  std::vector<PagedChunk> chunks;
  {
    IndexStage stage(kStageChunk);
    chunks = chunk_text_with_page_starts(extracted.text, extracted.page_starts);
  }
  return insert_document_chunks(connection, chunks, doc_id, 0);
}

Status insert_document_chunks(db::Connection& connection, std::span<const PagedChunk> chunks, std::int64_t doc_id,
                              std::int64_t first_index) {
  std::int64_t index = first_index;
  for (const PagedChunk& paged : chunks) {
    std::optional<std::int64_t> page;
    if (paged.chunk.page) page = *paged.chunk.page;
    KESTRO_TRY_STATUS(connection.execute(kInsertChunkSql, doc_id, paged.chunk.content, index, page,
                                         page_starts_json(paged.page_starts)));
    ++index;
  }
  return ok();
}

}  // namespace kestro::vault
