// Intent memory as the question path's nearest-neighbour vote reads it: the
// candidate examples, the vote over their similarities to the question, and
// the hit count of the example nearest to a decided question.
//
// The statements block (call them off the runtime's task threads); the vote
// is pure.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "intent_memory/intent_rows.h"
#include "intent_memory/ollama_embed.h"

namespace kestro::intent_memory {

inline constexpr std::size_t kNeighbours = 3;
inline constexpr float kNearestAtLeast = 0.85f;
inline constexpr std::size_t kVotesToWin = 2;
inline constexpr float kHitAtLeast = 0.8f;

// Examples of confidence at least 0.3, most recently used (or created)
// first, at most 1000; columns embedding, intent and confidence.
Result<std::vector<db::Row>> read_knn_candidates(const db::DbPool& pool);

// The decision of the vote: "Chat" or "Search", and the nearest similarity.
struct KnnVote {
  bool chat = false;
  float similarity = 0.0f;
  friend bool operator==(const KnnVote&, const KnnVote&) = default;
};
// The three most similar examples (equal similarities keep their order)
// vote: exactly "Chat" votes Chat, any other text Search. Nothing when there
// is no example, the nearest is below 0.85, or the winner has fewer than two
// votes.
std::optional<KnnVote> vote_nearest_intents(std::vector<IntentExample> examples);

// Reads up to 500 examples of confidence at least 0.3 and, when the nearest
// to `query` (the later of equals) is at least 0.8 similar, counts a hit on
// it and marks it used now. Every failure is ignored.
void record_intent_memory_hit(const db::DbPool& pool, const Embedding& query);

}  // namespace kestro::intent_memory
