/*
 * Fetches passage texts in two independent ways: nearest_passages filters vector neighbours by
 * distance, and keyword_passages runs a LIKE statement with one condition per query word. Neither
 * calls the other, so the caller decides when to fall back. An error on any row gives up the texts
 * gathered so far.
 */
#include "vault/passage_search.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/vault-engine/index/index_store.h"
#include "vault/search_terms.h"

namespace kestro::vault {
namespace {

// The conditions (one to kPassageKeywordTerms) go between the brackets.
constexpr std::string_view kKeywordSql =
    "SELECT c.id, c.content FROM document_chunks c\n"
    "         JOIN documents d ON c.doc_id = d.id\n"
    "         WHERE d.is_deleted = FALSE AND ({}) LIMIT ?1";

}  // namespace

// For unit vectors the squared distance is 2 - 2 * similarity, so 0.7 gives 0.6, and closer
// vectors give less.
float passage_max_distance() { return std::sqrt((1.0f - 0.7f) * 2.0f); }

Result<std::vector<std::string>> nearest_passages(const db::DbPool& pool, std::span<const float> query_vector) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto rows, vault_index::exact_neighbour_rows(*connection, query_vector,
                                                          static_cast<std::int32_t>(kPassageNeighbours)));
  const float max_distance = passage_max_distance();
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    KESTRO_TRY(const double distance, row.real("distance"));
    // The cut comes after the neighbour limit, so fewer than kPassageNeighbours texts, or none,
    // may remain. A distance equal to the limit is kept.
    if (static_cast<float>(distance) > max_distance) continue;
    KESTRO_TRY(std::string content, row.text("content"));
    texts.push_back(std::move(content));
  }
  return texts;
}

Result<std::vector<std::string>> keyword_passages(const db::DbPool& pool, std::string_view query) {
  const std::vector<std::string> patterns = build_like_patterns(query, kPassageKeywordTerms);
  // Without this return the brackets in the statement would be empty, which is not valid SQL.
  if (patterns.empty()) return std::vector<std::string>{};
  // Two patterns give conditions on ?2 and ?3, as ?1 is the row limit. With no ORDER BY, the
  // database chooses which matches fill that limit.
  const std::string sql =
      fmt::format(fmt::runtime(kKeywordSql), fmt::join(build_sql_placeholder_range(1, patterns.size()), " OR "));
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto statement, connection->prepare(sql));
  KESTRO_TRY_STATUS(statement.bind(1, static_cast<std::int64_t>(kPassageKeywordRows)));
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // The first pattern belongs to ?2, hence i + 2; this must stay in step with
    // build_sql_placeholder_range.
    KESTRO_TRY_STATUS(statement.bind(static_cast<int>(i + 2), patterns[i]));
  }
  KESTRO_TRY(auto rows, statement.all());
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRO_TRY(std::string content, row.text("content"));
    texts.push_back(std::move(content));
  }
  return texts;
}

}  // namespace kestro::vault
