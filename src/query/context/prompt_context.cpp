/*
 * Selects and formats list material for a prompt, and splits a question into keywords. Knowledge
 * entries pass through two steps: matching yields pointers to the caller's entries, and formatting
 * turns those, or a plain list of entries, into text blocks. Matching expects a query that is
 * already lower-cased and does not lower it itself. The functions share no mutable state, so apart
 * from matching before formatting there is no call order to keep.
 */
#include "query/context/prompt_context.h"

#include <array>
#include <optional>

#include "text/unicode.h"

namespace kestro::query {
namespace {

constexpr std::size_t kMinKeywordBytes = 3;

// Each word here has at least three bytes, since the length check already rejects shorter ones.
// Entries must be lower case to match words of a lower-cased query.
constexpr std::array<std::string_view, 20> kStopWords = {"who",  "the",  "and",  "did",  "was",   "are",  "for",
                                                         "his",  "her",  "how",  "what", "when",  "were", "that",
                                                         "this", "with", "from", "does", "where", "which"};

std::optional<std::string> format_knowledge_entry(const json::Value& entry) {
  const std::string* content = entry["content"].if_string();
  if (content == nullptr) return std::nullopt;
  const std::string* title = entry["title"].if_string();
  // A view into the entry or the constant; it is copied into the block before either could go
  // away.
  const std::string_view heading = title != nullptr ? std::string_view(*title) : kKnowledgeDefaultTitle;
  std::string block = "**";
  block += heading;
  block += "**\n\n";
  block += *content;
  return block;
}

// The loop serves both public overloads; deref hides whether the span holds entries or pointers to
// them.
template <class Entries, class Deref>
std::vector<std::string> format_entries(Entries entries, Deref deref) {
  std::vector<std::string> blocks;
  for (const auto& entry : entries) {
    if (auto block = format_knowledge_entry(deref(entry))) blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace

// Keywords are tried first and one hit settles it. A "keywords" member of another type is passed
// over, and the title still decides.
bool knowledge_entry_matches(const json::Value& entry, std::string_view lowered_query) {
  if (const json::Array* keywords = entry["keywords"].if_array()) {
    for (const auto& keyword : *keywords) {
      const std::string* text = keyword.if_string();
      // This is a substring test, not a word test: the keyword "chat" also matches a query
      // containing "chatter".
      if (text != nullptr && lowered_query.find(*text) != std::string_view::npos) return true;
    }
  }
  const std::string* title = entry["title"].if_string();
  return title != nullptr && lowered_query.find(text::to_lower(*title)) != std::string_view::npos;
}

std::vector<const json::Value*> collect_matching_knowledge_entries(std::span<const json::Value> entries,
                                                                   std::string_view lowered_query) {
  std::vector<const json::Value*> kept;
  for (const auto& entry : entries) {
    // The address is that of the caller's element, so the result is usable only while the storage
    // behind the span lives and stays in place.
    if (knowledge_entry_matches(entry, lowered_query)) kept.push_back(&entry);
  }
  return kept;
}

std::vector<std::string> format_knowledge_entries(std::span<const json::Value> entries) {
  // Without the written return type the lambda would return by value and copy each entry.
  return format_entries(entries, [](const json::Value& e) -> const json::Value& { return e; });
}

std::vector<std::string> format_knowledge_entries(std::span<const json::Value* const> entries) {
  return format_entries(entries, [](const json::Value* e) -> const json::Value& { return *e; });
}

std::vector<std::string> format_string_items(std::span<const std::string> names) {
  std::vector<std::string> lines;
  lines.reserve(names.size());
  for (const auto& name : names) lines.push_back("- " + name);
  return lines;
}

std::vector<std::string> format_cited_chunks(std::span<const CitedChunk> chunks) {
  std::vector<std::string> blocks;
  blocks.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    blocks.push_back("[[" + std::to_string(chunk.chunk_id) + "]] " + chunk.text);
  }
  return blocks;
}

bool is_query_keyword(std::string_view word) {
  if (word.size() < kMinKeywordBytes) return false;
  for (auto stop : kStopWords) {
    if (word == stop) return false;
  }
  return true;
}

// piece_start marks the current piece while pos runs ahead one character at a time. For "q3
// vault", the space at 2 ends "q3", which is too short, and moves piece_start to 3; the end at 8
// then yields "vault".
std::vector<std::string> collect_query_keywords(std::string_view lowered_query) {
  std::vector<std::string> keywords;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  auto take = [&](std::size_t end) {
    const std::string_view piece = lowered_query.substr(piece_start, end - piece_start);
    if (is_query_keyword(piece)) keywords.emplace_back(piece);
  };
  while (pos < lowered_query.size()) {
    const std::size_t start = pos;
    // next_char moves pos past the character, which may take several bytes, so its start is saved
    // first to end the piece before it.
    if (!text::is_letter_or_digit(text::next_char(lowered_query, pos))) {
      take(start);
      piece_start = pos;
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  take(lowered_query.size());
  return keywords;
}

}  // namespace kestro::query
