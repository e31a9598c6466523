/*
 * Turns a thumbs-up or thumbs-down on a query into a new confidence for the one stored entry that
 * matches it best. The query is embedded before any database connection is taken; then the
 * candidate rows are compared in memory, and the winner is updated or deleted by its id. Without
 * an embedding, a candidate or a close enough match, the call ends in an error and no row changes.
 */
#include "intent_memory/feedback.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "db/sqlite.h"
#include "intent_memory/intent_rows.h"
#include "intent_memory/maintenance.h"
#include "intent_memory/ollama_embed.h"

namespace kestro::intent_memory {
namespace {

constexpr double kMaxConfidence = 1.0;
constexpr double kSeedFloor = 0.5;
constexpr double kDeleteBelow = 0.1;

// The 0.1 here matches kDeleteBelow: an entry lowered beneath it but not deleted is no longer
// found by later feedback.
constexpr std::string_view kCandidates =
    "SELECT id, embedding, source, confidence FROM intent_memory WHERE confidence >= 0.1 "
    "ORDER BY COALESCE(last_used_at, created_at) DESC LIMIT 500";
Result<std::optional<FeedbackCandidate>> nearest_candidate(const db::DbPool& pool, const Embedding& query) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kCandidates));
  std::optional<FeedbackCandidate> best;
  for (const auto& row : rows) {
    auto candidate = intent_feedback_candidate_from_row(row, query);
    // Rows come most recently used first, so on equal similarity the one used longer ago wins.
    if (candidate && (!best || candidate->similarity >= best->similarity)) best = std::move(candidate);
  }
  return best;
}

constexpr std::string_view kRaise = "UPDATE intent_memory SET confidence = ?1, source = ?2 WHERE id = ?3";
constexpr std::string_view kLower = "UPDATE intent_memory SET confidence = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM intent_memory WHERE id = ?1";
Status write_feedback(const db::DbPool& pool, const FeedbackCandidate& row, bool positive,
                      const FeedbackParams& params) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  if (positive) {
    const double raised = std::min(row.confidence + params.up_step, kMaxConfidence);
    // Approval relabels an "llm" entry; other sources, "seed" among them, keep their label and so
    // their floor.
    const std::string_view source = row.source == "llm" ? std::string_view("thumbs_up") : row.source;
    KESTRO_TRY_STATUS(connection->execute(kRaise, raised, source, row.id));
    return ok();
  }
  const bool seed = row.source == "seed";
  // With a step of 0.1, a seed at 0.55 stops at 0.5, while another entry at 0.15 falls to 0.05 and
  // is deleted if that is allowed.
  const double lowered = std::max(row.confidence - params.down_step, seed ? kSeedFloor : 0.0);
  if (!seed && lowered < kDeleteBelow && params.allow_delete) {
    KESTRO_TRY_STATUS(connection->execute(kDelete, row.id));
  } else {
    KESTRO_TRY_STATUS(connection->execute(kLower, lowered, row.id));
  }
  return ok();
}

}  // namespace

Status apply_intent_feedback(const db::DbPool& pool, net::HttpClient& client, std::string_view query_text,
                             bool positive, const FeedbackParams& params) {
  auto query = embed_with_ollama(client, query_text);
  if (!query) return fail(std::string(kOllamaUnavailableForFeedback));
  KESTRO_TRY(auto best, nearest_candidate(pool, *query));
  if (!best) return fail(std::string(kNoFeedbackCandidate));
  // A similarity equal to the threshold is accepted.
  if (best->similarity < params.threshold) {
    return fail(fmt::format("Best match similarity {:.2f} below {:.2f} threshold", best->similarity, params.threshold));
  }
  KESTRO_TRY_STATUS(write_feedback(pool, *best, positive, params));
  // The candidate still holds the confidence read before the write, which is why it is logged as
  // the old value.
  log::info(kIntentLogTarget, "[intent_memory] feedback {} applied to entry {} (sim={:.2f}, was {:.2f})",
            positive ? "👍" : "👎", best->id, best->similarity, best->confidence);
  return ok();
}

}  // namespace kestro::intent_memory
