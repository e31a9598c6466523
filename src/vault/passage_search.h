// The chat tools' search of the vault's passages: the few live chunks whose
// stored vector lies close to the query's, and the keyword search that
// answers when none does. Only chunk texts come back. Blocking: statements
// on the pool; nothing is written.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"

namespace kestro::vault {

inline constexpr std::size_t kPassageNeighbours = 5;
inline constexpr std::size_t kPassageKeywordTerms = 3;
inline constexpr std::size_t kPassageKeywordRows = 5;

// The distance of a cosine similarity of 0.7 between unit vectors,
// sqrt((1 - 0.7) * 2) in single precision (0.7745967).
float passage_max_distance();

// The texts of the kPassageNeighbours nearest chunks (soft-deleted documents
// left out) whose distance is at most passage_max_distance(), nearest first.
// Fails with the database's error, also for a vector the table refuses.
Result<std::vector<std::string>> nearest_passages(const db::DbPool& pool, std::span<const float> query_vector);

// The texts of at most kPassageKeywordRows live chunks holding any of the
// query's first kPassageKeywordTerms words longer than 3 bytes, compared
// lower-cased and literally; nothing (and no statement) when there is no
// such word. Fails with the database's error.
Result<std::vector<std::string>> keyword_passages(const db::DbPool& pool, std::string_view query);

}  // namespace kestro::vault
