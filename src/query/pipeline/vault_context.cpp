/*
 * Collects what the user's documents can add to a question's prompt, and turns the chunks used
 * into the answer's citations. A retrieval passes the access check, then either lists file names
 * or searches: hybrid first, full text alone when that gives nothing. Failed reads along the way
 * count as empty results, so the pool's damage state is looked at once all reads are over and can
 * void the outcome. The chunk ids link the two halves: they keep the order of the passages in the
 * prompt, and build_citations follows it. Nothing is kept between calls.
 */
#include "query/pipeline/vault_context.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include "base/blake3.h"
#include "base/log.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "query/context/prompt_context.h"
#include "query/pipeline/pipeline.h"
#include "query/pipeline/web_context.h"
#include "text/prompt_lists.h"
#include "text/unicode.h"
#include "vault/chunk_citation.h"
#include "vault/chunk_hit.h"
#include "vault/cited_page.h"
#include "vault/vault_stats.h"

namespace kestro::query {
namespace {

using search::ChunkHits;

// The figures the trace shows for a vault query; they do not steer it.
constexpr std::uint8_t kTraceTopK = 5;
constexpr float kTraceThreshold = 0.7f;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Waits for a result handed to a callback on a task thread; nothing when the
// runtime stopped and dropped the callback unrun.
template <typename T, typename Start>
std::optional<T> wait_for(Start start) {
  // The promise is shared with the callback, and the local reference is dropped before the wait.
  // If the callback is then destroyed unrun, the last reference goes with it and get() throws a
  // broken-promise error, which becomes nullopt. Without the reset the wait would never end.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// Keeps the first of each word, in order. Repeats would raise the bar in fulltext_words_needed:
// five entries made of two distinct words would ask for 3, more than a passage could hold.
std::vector<std::string> distinct_words(std::span<const std::string> keywords) {
  std::vector<std::string> unique;
  for (const std::string& word : keywords) {
    if (std::find(unique.begin(), unique.end(), word) == unique.end()) unique.push_back(word);
  }
  return unique;
}

// The full-text search alone ranks any passage that shares one word with
// the question: only those holding enough of its words stay. A failed count
// keeps nothing.
ChunkHits fulltext_alone(const db::DbPool& pool, std::span<const std::string> keywords) {
  const std::vector<std::string> words = distinct_words(keywords);
  auto hits = search::fulltext_chunk_search_blocking(pool, text::join_texts(words, " OR "), kVaultPassages);
  if (!hits || hits->empty()) return {};
  std::vector<std::int64_t> ids;
  for (const search::ChunkHit& hit : *hits) ids.push_back(hit.id);
  // The counts are read by position, so held[i] must belong to ids[i] and thus to hits[i].
  auto held = search::fulltext_words_held(pool, ids, words);
  if (!held) return {};
  const std::size_t needed = fulltext_words_needed(words.size());
  ChunkHits kept;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    // The ranking order survives the filter. The limit of kVaultPassages was applied before it, so
    // fewer may remain, and lower-ranked passages do not move up.
    if ((*held)[i] >= needed) kept.push_back(std::move((*hits)[i]));
  }
  return kept;
}

ContextSegment vault_segment(std::string content) {
  return {.name = std::string(kVaultContextSegment), .content = std::move(content), .priority = 1};
}

// The file names of the live documents, or nothing for an empty vault.
std::optional<ContextSegment> inventory_segment(const db::DbPool& pool) {
  const std::vector<std::string> names = vault::live_document_names(pool);
  if (names.empty()) return std::nullopt;
  return vault_segment("Indexed documents in the vault:\n" + text::join_texts(format_string_items(names), "\n"));
}

}  // namespace

// The phrases are lower-case, so the text must be lowered first. These three decide at once:
// "summarize what is in my knowledge base" is an inventory question, while "summarize my knowledge
// base" falls through to the next test and is not.
bool is_inventory_question(std::string_view lowered_query) {
  if (contains(lowered_query, "what is in my") || contains(lowered_query, "what's in my") ||
      contains(lowered_query, "what do i have")) {
    return true;
  }
  return contains(lowered_query, "my knowledge base") && !contains(lowered_query, "summarise") &&
         !contains(lowered_query, "summarize") && !contains(lowered_query, "search");
}

std::string fulltext_keyword_query(std::string_view query) {
  return fulltext_keyword_query(collect_query_keywords(text::to_lower(query)));
}

std::string fulltext_keyword_query(std::span<const std::string> keywords) {
  return text::join_texts(distinct_words(keywords), " OR ");
}

std::size_t fulltext_words_needed(std::size_t distinct_words) {
  // Zero and one are returned as they are, since the minimum of two below could not be met by a
  // single word. From there the half is rounded up: 3 words need 2, 4 need 2, 5 need 3 and 7 need
  // 4.
  if (distinct_words < 2) return distinct_words;
  return std::max<std::size_t>(2, (distinct_words + 1) / 2);
}

VaultPassages retrieve_vault_passages(const shell::AppHandle& app, const governor::Governor& governor,
                                      const db::DbPool& pool, const VaultQuestion& question,
                                      const std::function<void(observability::ThoughtHop)>& record_hop) {
  VaultPassages out;
  // Comes before the first hop, so a refused search leaves neither hop in the trace and returns an
  // empty result.
  if (Status allowed = governor::check_vault_access(governor, kVaultSearchFeature); !allowed) {
    log::warn(kPipelineLogTarget, "[rag] vault search skipped (locked/unauthorized): {}", allowed.error().message);
    return out;
  }
  const Clock& clock = app.runtime().clock();
  record_hop(observability::RagQueryIssued{
      .query_hash = blake3_hex(question.corrected_query), .top_k = kTraceTopK, .threshold = kTraceThreshold});
  const SteadyTime started = clock.steady_now();
  // In a session of the default type an empty outcome leaves the prompt without a vault segment;
  // other types get a fixed sentence saying that nothing was there.
  const bool in_chat = question.session_type == kDefaultSessionType;

  // This branch sets neither chunk ids nor vault_had_passages, even when names are listed, so such
  // an answer cites no documents.
  if (is_inventory_question(question.lowered_query)) {
    out.segment = inventory_segment(pool);
    if (!out.segment && !in_chat) out.segment = vault_segment(std::string(kVaultEmptyText));
  } else {
    const std::string keywords = fulltext_keyword_query(question.keywords);
    ChunkHits hits;
    if (auto embedding = question.embedding()) {
      auto found = wait_for<search::HybridHits>([&](auto done) {
        search::hybrid_chunk_search(app.runtime(), pool, std::move(*embedding), kVaultCandidates, keywords,
                                    kVaultCandidates, std::move(done));
      });
      // No result here means the runtime stopped. The hits then stay empty and the full-text
      // search below is tried.
      if (found) {
        // A failed full-text half counts as an empty list. As a chunk needs both rankings to reach
        // the floor, the fusion then leaves nothing and the fallback takes over.
        const ChunkHits fulltext = found->fulltext ? std::move(*found->fulltext) : ChunkHits{};
        hits = search::fuse_ranked_lists(found->vector_hits, fulltext, kVaultPassages, kVaultFusedFloor);
      }
      // A chunk not embedded yet is never fused: its words still find it.
      if (hits.empty()) hits = fulltext_alone(pool, question.keywords);
    } else {
      log::info(kPipelineLogTarget, "[rag] no local embedding — using BM25-only search");
      hits = fulltext_alone(pool, question.keywords);
    }
    out.vault_had_passages = !hits.empty();
    if (!hits.empty()) {
      std::vector<CitedChunk> cited;
      cited.reserve(hits.size());
      // Id and text are added in the same turn, so chunk_ids matches the passages in the prompt
      // one for one.
      for (search::ChunkHit& hit : hits) {
        out.chunk_ids.push_back(hit.id);
        cited.push_back({hit.id, std::move(hit.content)});
      }
      out.segment = vault_segment(text::join_texts(format_cited_chunks(cited), kPassageSeparator));
    } else if (!in_chat) {
      out.segment = vault_segment(std::string(kNoVaultContentText));
    }
  }

  // Must follow every read: a read that fails on damage looks like an empty result, and only the
  // pool tells the two apart. Replacing the whole result also drops the "no relevant content"
  // sentence, which would be untrue here.
  if (!pool.damage().intact()) {
    out = VaultPassages{};
    out.vault_damaged = true;
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
  // Sent after the damage check, so a damaged vault shows no ids in the trace. Every path past the
  // access check gets here, which pairs this hop with the first.
  record_hop(observability::RagResultReceived{
      .chunk_ids = out.chunk_ids, .scores = {}, .elapsed_ms = static_cast<std::uint32_t>(elapsed.count())});
  return out;
}

json::Array build_citations(const db::DbPool& pool, const std::vector<std::int64_t>& chunk_ids,
                            std::span<const std::string> keywords, const json::Array& web_citations,
                            const std::optional<std::string>& web_query) {
  json::Array citations;
  if (auto rows = vault::lookup_chunk_sources(pool, chunk_ids)) {
    const std::map<std::int64_t, std::uint32_t> matched =
        vault::matched_pages(pool, chunk_ids, distinct_words(keywords));
    // In the passages' ranked order: the best-matching source comes first.
    for (const std::int64_t id : chunk_ids) {
      // Looked up by id, so the order of the rows does not matter. An id without a row is skipped,
      // and there may be fewer citations than ids.
      auto row =
          std::find_if(rows->begin(), rows->end(), [id](const vault::ChunkSourceRow& r) { return r.chunk_id == id; });
      if (row == rows->end()) continue;
      vault::ChunkSourceRow source = *row;
      // The row's page is where the chunk starts. For a chunk that starts on page 1 with the
      // keywords on page 2, the citation says 2; the change is made on a copy of the row.
      if (auto page = matched.find(id); page != matched.end()) source.page = page->second;
      citations.push_back(vault::chunk_citation_json(vault::make_vault_chunk_hit(source.chunk_id, "", source)));
    }
  }
  // Outside the lookup's branch, so web sources are still cited when the vault's rows cannot be
  // read.
  for (const json::Value& citation : web_citations) citations.push_back(citation);
  if (web_query) citations.push_back(web_query_citation(*web_query));
  return citations;
}

}  // namespace kestro::query
