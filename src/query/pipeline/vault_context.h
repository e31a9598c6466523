// The vault step of a question: its wording flags (a request to list what the
// vault holds), the passages of the user's documents that answer a Search
// question, and the citations of the passages an answer used.
//
// Passages come from the hybrid search (vector and full-text rankings fused)
// when the in-process embedder can embed the question, from the full-text
// search alone otherwise, or, for "what is in my vault" questions, as the
// list of indexed file names. The full-text half is always asked for the
// question's keywords joined by " OR ", so that a natural question ranks
// chunks by its rarer words instead of requiring every word of it. When the
// fusion leaves nothing (a chunk needs both rankings to reach the floor, and
// a document is indexed well before it is embedded), the full-text search
// alone answers; there a passage stays only when it holds enough of the
// question's distinct keywords (fulltext_words_needed), since any passage
// sharing one word with the question ranks.
//
// Blocking (statements on the pool, waits for the embedder and the
// searches): run it off the runtime's task threads. Never fails: every
// failure ends in fewer or no passages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "observability/thought_hop.h"
#include "query/context_builder/context_builder.h"
#include "shell/app_handle.h"

namespace kestro::query {

inline constexpr std::string_view kVaultContextSegment = "VAULT_CONTEXT";
inline constexpr std::string_view kVaultSearchFeature = "vault_search";
inline constexpr std::string_view kVaultEmptyText = "The vault is currently empty. No documents have been indexed yet.";
inline constexpr std::string_view kNoVaultContentText = "No relevant content was found in the vault for this query.";
inline constexpr std::string_view kPassageSeparator = "\n\n---\n\n";
// Candidates asked of each ranking, the passages kept and the fused floor.
inline constexpr std::int32_t kVaultCandidates = 10;
inline constexpr std::int32_t kVaultPassages = 5;
inline constexpr double kVaultFusedFloor = 0.03;

// Whether the lowered question asks what the vault holds ("what is in my",
// "what's in my", "what do i have", or "my knowledge base" without
// "summarise", "summarize" or "search").
bool is_inventory_question(std::string_view lowered_query);

// The full-text query of a question: the keywords of its lowered text,
// repeats dropped, joined by " OR "; empty when it has none.
std::string fulltext_keyword_query(std::string_view query);
// The same from the keywords themselves.
std::string fulltext_keyword_query(std::span<const std::string> keywords);

// The distinct keywords a passage found by the full-text search alone must
// hold: at least half of the question's, and at least two when it has two
// or more.
std::size_t fulltext_words_needed(std::size_t distinct_words);

struct VaultQuestion {
  std::string_view corrected_query;
  std::string_view effective_query;
  std::string_view session_type;  // lower-cased
  // The corrected query lower-cased, and the effective query's keywords.
  std::string_view lowered_query;
  std::span<const std::string> keywords;
  // The effective query's vector from the in-process embedder, asked for
  // only when the passages are searched; nothing: the full-text search
  // alone answers.
  std::function<std::optional<std::vector<float>>()> embedding;
};

struct VaultPassages {
  // The chunk ids of the passages, in the order the prompt lists them.
  std::vector<std::int64_t> chunk_ids;
  // Whether any passage was found, by the hybrid or the full-text search.
  bool vault_had_passages = false;
  // Whether a read met a damaged vault file: then there are no passages and
  // no segment (what was read before the damage is not passed off as all).
  bool vault_damaged = false;
  std::optional<ContextSegment> segment;
};

// The retrieval of a Search question: the vault-access check, the two hops
// (through `record_hop`), the inventory or the passages.
VaultPassages retrieve_vault_passages(const shell::AppHandle& app, const governor::Governor& governor,
                                      const db::DbPool& pool, const VaultQuestion& question,
                                      const std::function<void(observability::ThoughtHop)>& record_hop);

// The answer's citations: one per retrieved chunk, in the order of
// `chunk_ids` (the passages' ranking; deleted documents included), then the web citations, then the web-query
// entry when a web query was sent. A failed lookup gives no vault citations.
// A passage whose text runs over pages is cited at the page where the
// question's `keywords` lie in it, when that can be told; else at the page
// it starts on.
json::Array build_citations(const db::DbPool& pool, const std::vector<std::int64_t>& chunk_ids,
                            std::span<const std::string> keywords, const json::Array& web_citations,
                            const std::optional<std::string>& web_query);

}  // namespace kestro::query
