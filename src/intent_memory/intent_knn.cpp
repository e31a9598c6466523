/*
 * Decides between Chat and Search from stored examples, and marks the example nearest to a decided
 * question. The reader only fetches rows; they have to be turned into IntentExample values before
 * the vote, which touches no database. A counted hit also sets last_used_at, by which the
 * candidate read is ordered, so a row in use moves to the front and stays within the limit of
 * 1000.
 */
#include "intent_memory/intent_knn.h"

#include <algorithm>

#include "db/sqlite.h"

namespace kestro::intent_memory {

constexpr std::string_view kKnnCandidates =
    "SELECT embedding, intent, confidence FROM intent_memory\n"
    "         WHERE confidence >= 0.3\n"
    "         ORDER BY COALESCE(last_used_at, created_at) DESC\n"
    "         LIMIT 1000";
Result<std::vector<db::Row>> read_knn_candidates(const db::DbPool& pool) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  return connection->query(kKnnCandidates);
}

std::optional<KnnVote> vote_nearest_intents(std::vector<IntentExample> examples) {
  // A stable sort, so that of equal similarities the one the caller listed first keeps its place
  // among the three.
  std::stable_sort(examples.begin(), examples.end(),
                   [](const IntentExample& a, const IntentExample& b) { return a.similarity > b.similarity; });
  if (examples.size() > kNeighbours) examples.resize(kNeighbours);
  // Only the nearest has to reach 0.85; the others vote from any distance. With Chat at 0.9 and
  // Search at 0.4 and 0.3, Search wins two to one, and the similarity returned is still the 0.9 of
  // the nearest.
  if (examples.empty() || examples.front().similarity < kNearestAtLeast) return std::nullopt;
  const auto chat_votes = static_cast<std::size_t>(
      std::count_if(examples.begin(), examples.end(), [](const IntentExample& e) { return e.intent == "Chat"; }));
  const std::size_t search_votes = examples.size() - chat_votes;
  const bool chat = chat_votes > search_votes;
  const std::size_t winner_votes = chat ? chat_votes : search_votes;
  // With k = 3 the winner needs two votes: one example, or two that
  // disagree, decide nothing.
  if (winner_votes < kVotesToWin) return std::nullopt;
  return KnnVote{chat, examples.front().similarity};
}

constexpr std::string_view kHitCandidates = "SELECT id, embedding FROM intent_memory WHERE confidence >= 0.3 LIMIT 500";
constexpr std::string_view kCountHit =
    "UPDATE intent_memory\n"
    "                 SET hit_count = hit_count + 1, last_used_at = datetime('now')\n"
    "                 WHERE id = ?1";
void record_intent_memory_hit(const db::DbPool& pool, const Embedding& query) {
  auto connection = pool.acquire();
  if (!connection) return;
  auto rows = (*connection)->query(kHitCandidates);
  if (!rows) return;
  std::optional<ScoredRow> best;
  for (const auto& row : *rows) {
    auto scored = score_intent_row(row, query);
    if (scored && (!best || scored->similarity >= best->similarity)) best = *scored;
  }
  if (!best || best->similarity < kHitAtLeast) return;
  (void)(*connection)->execute(kCountHit, best->id);
}

}  // namespace kestro::intent_memory
