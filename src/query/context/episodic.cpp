/*
 * Turns a nearest-neighbour search into one bulleted text. The statement yields candidates sorted
 * by distance, a first loop filters them, and a second packs the survivors under the byte limit.
 * Both loops stop early, so they depend on the nearest rows coming first.
 */
#include "query/context/episodic.h"

#include <cmath>
#include <vector>

#include "base/json/record.h"
#include "base/log.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

// Applied inside the search, before the loop drops the current session and distant rows, so it has
// to exceed the number of summaries kept.
constexpr std::int64_t kNeighbours = 6;

}  // namespace

constexpr std::string_view kNearestSummariesSql =
    "SELECT s.id, s.session_id, s.summary, v.distance\n"
    "         FROM chat_summaries s\n"
    "         JOIN vec_summary_embeddings v ON s.id = v.summary_id\n"
    "         WHERE v.embedding MATCH ?1 AND k = ?2\n"
    "         ORDER BY v.distance";

std::optional<std::string> load_episodic_context(const db::DbPool& pool, std::string_view session_id,
                                                 const std::optional<std::vector<float>>& question_vector) {
  if (!question_vector || question_vector->empty()) return std::nullopt;
  std::vector<db::Row> rows;
  {
    // The rows are moved out of this block so that the connection handle is gone before the
    // filtering starts.
    auto connection = pool.acquire();
    if (!connection) return std::nullopt;
    auto found = (*connection)->query(kNearestSummariesSql, json::write(*question_vector), kNeighbours);
    if (!found || found->empty()) return std::nullopt;
    rows = std::move(*found);
  }

  std::vector<std::string> taken;
  for (const auto& row : rows) {
    if (row.text("session_id").value_or(std::string()) == session_id) continue;
    auto distance = row.real("distance");
    // A NaN compares false with everything, so the distance check below would let it through.
    if (!distance || std::isnan(*distance)) continue;
    // Narrowing first makes both sides floats: 0.60000004 rounds to 0.6f and still passes.
    if (static_cast<float>(*distance) > kEpisodicMaxDistance) continue;
    taken.push_back(row.text("summary").value_or(std::string()));
    if (taken.size() == kEpisodicMaxSessions) break;
  }
  if (taken.empty()) {
    log::debug(kContextLogTarget, "[episodic] No past sessions above similarity threshold {}", kEpisodicSimilarity);
    return std::nullopt;
  }

  std::string text;
  for (const auto& summary : taken) {
    std::string piece = "- " + summary + "\n";
    // Summaries are not cut. One of 700 bytes takes 703, leaving room for a second of at most 494.
    if (text.size() + piece.size() > kEpisodicMaxBytes) break;
    text += piece;
  }
  // Each piece holds a dash, so the text is empty here just when the first piece was too long.
  if (text::trim_white_space(text).empty()) return std::nullopt;
  log::debug(kContextLogTarget, "[episodic] Injecting {} past session(s) (similarity ≥ {})", taken.size(),
             kEpisodicSimilarity);
  // Every piece begins with "- ": trimming both ends trims only the end.
  return std::string(text::trim_white_space(text));
}

}  // namespace kestro::query
