// Past sessions for a question's prompt: the summaries of other sessions
// whose vectors lie nearest the question's, at most two, as "- summary"
// lines (at most 1200 bytes together), or nothing.
//
// The question's vector is the in-process embedder's, whose vectors the
// summary table holds; the caller has it made. A summary is close enough
// within a Euclidean distance of 0.6 between the unit vectors, which is a
// cosine similarity of 0.82, the threshold the log records name. Blocking
// (one statement): call it on the blocking pool. Every failure gives
// nothing; it writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace kestro::query {

inline constexpr std::string_view kContextLogTarget = "kestro_desktop::query::context";
// The similarity threshold as the log names it, and the distance between
// unit vectors that it stands for: sqrt(2 * (1 - 0.82)).
inline constexpr float kEpisodicSimilarity = 0.82f;
inline constexpr float kEpisodicMaxDistance = 0.6f;
inline constexpr std::size_t kEpisodicMaxSessions = 2;
inline constexpr std::size_t kEpisodicMaxBytes = 1200;

// Nothing without the question's vector.
std::optional<std::string> load_episodic_context(const db::DbPool& pool, std::string_view session_id,
                                                 const std::optional<std::vector<float>>& question_vector);

}  // namespace kestro::query
