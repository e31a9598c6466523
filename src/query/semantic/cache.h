// The semantic cache: a conversational question that means nearly the same
// as an earlier one (its embedding within a cosine of 0.95 of the earlier
// question's) gets the earlier answer without a model. One table shared by
// every session, persona and model; only its newest 200 rows are compared,
// newest first, and the first close enough wins.
//
// Questions with an image never use it: the cache compares question texts
// only, so a question about another picture would get an earlier picture's
// answer.
//
// The embedding is the local Ollama server's "nomic-embed-text" vector of
// the corrected question (8 s on the runtime's scheduler). Without one the
// question simply goes to the model: nothing is looked up, recorded or
// stored. Blocking throughout (statements, the request): run it off the
// runtime's task threads. Nothing here fails a question.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "db/pool.h"

namespace kestro::query_semantic {

inline constexpr float kCacheThreshold = 0.95f;
inline constexpr auto kCacheEmbedLimit = std::chrono::seconds(8);
inline constexpr std::string_view kCacheHitEvent = "cache_hit";
inline constexpr std::string_view kCacheMissEvent = "cache_miss";
// The assistant row's model of a cached answer.
inline constexpr std::string_view kSemanticCacheLabel = "SEMANTIC_CACHE";

using CacheEmbedding = std::vector<float>;

// Whether a question may read and fill the cache: a Chat question, unless it
// reads as a follow-up in a session that has messages, or came with an image.
bool consults_semantic_cache(bool chat_intent, bool follow_up, bool has_history, bool has_image);

// The corrected question's embedding from Ollama ("nomic-embed-text"); none
// when the server is down, slow past 8 s or answers unusably.
std::optional<CacheEmbedding> cache_embedding(Runtime& runtime, std::string_view corrected_query);

// The answer of the newest of the 200 newest rows whose stored vector (a
// JSON array of numbers, strictly) has a cosine similarity of at least
// `threshold` (single precision; 0 for vectors of different or zero length or
// all zeros); a failed read is a miss.
std::optional<std::string> lookup_semantic_cache(const db::DbPool& pool, const CacheEmbedding& embedding,
                                                 float threshold = kCacheThreshold);

// The lookup of one question with its learning event ("cache_hit" or
// "cache_miss"); on a hit also the log line and the detached hit count.
std::optional<std::string> consult_semantic_cache(Runtime& runtime, const db::DbPool& pool,
                                                  std::string_view corrected_query, const CacheEmbedding& embedding);

// Writes the question's row (the first row of a question text stays).
Status store_semantic_cache_entry(const db::DbPool& pool, std::string_view query_hash, std::string_view query,
                                  const CacheEmbedding& embedding, std::string_view answer, std::string_view model);

// Counts a hit on the row that stores exactly this question text, if any.
Status record_semantic_cache_hit(const db::DbPool& pool, std::string_view corrected_query);

}  // namespace kestro::query_semantic
