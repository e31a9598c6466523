// Context blocks of a prompt built from lists: product-knowledge entries
// that match the question, document name lines, cited vault chunks, and the
// keywords of a question by which long web results are cut to their best
// sentences. Pure; any thread; none fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace kestro::query {

// The title of a knowledge entry whose "title" is not a JSON text.
inline constexpr std::string_view kKnowledgeDefaultTitle = "KESTRO Information";

// Whether an entry (normally {"title", "content", "keywords"}) concerns the
// lower-cased query: some JSON text of its "keywords" array occurs in the
// query as it is stored (an empty keyword always does), or its "title",
// lower-cased, occurs in it. False for missing members or other types.
bool knowledge_entry_matches(const json::Value& entry, std::string_view lowered_query);

// The entries knowledge_entry_matches accepts, in entry order, as pointers
// into `entries`.
std::vector<const json::Value*> collect_matching_knowledge_entries(std::span<const json::Value> entries,
                                                                   std::string_view lowered_query);

// One block per entry: "**" + title + "**\n\n" + content. Entries whose
// "content" is not a JSON text are skipped.
std::vector<std::string> format_knowledge_entries(std::span<const json::Value> entries);
std::vector<std::string> format_knowledge_entries(std::span<const json::Value* const> entries);

// "- " + name for each name.
std::vector<std::string> format_string_items(std::span<const std::string> names);

struct CitedChunk {
  std::int64_t chunk_id = 0;
  std::string text;
};

// "[[" + id + "]] " + text for each chunk, so the model can cite chunks by id.
std::vector<std::string> format_cited_chunks(std::span<const CitedChunk> chunks);

// A lower-cased word longer than 2 bytes that is not one of the stop words
// (compared byte for byte).
bool is_query_keyword(std::string_view word);

// The lower-cased query split at every character that is not a letter or a
// digit; the pieces is_query_keyword accepts, in order, repeats kept.
std::vector<std::string> collect_query_keywords(std::string_view lowered_query);

}  // namespace kestro::query
