#include "core/vault-engine/index/hybrid_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json/record.h"
#include "core/vault-engine/index/fulltext_rank.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/memory_index.h"
#include "core/vault-engine/index/pq.h"
#include "core/vault-engine/index/vector_rows.h"
#include "db/sqlite.h"
#include "text/prompt_lists.h"

namespace kestro::search {
namespace {

std::size_t count_of(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Nearest first; a distance that is not a number sorts after every other.
bool nearer(float a, float b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  return a < b;
}

// The candidates of the trained index: the codes of the probed cells and,
// so that no chunk is out of reach until the next training gives it a cell,
// every code that has no cell.
Result<std::vector<PqScore>> scan_cell_candidates(const vault_index::MemoryIndex& index, std::span<const float> query,
                                                  std::size_t limit) {
  const std::vector<std::int64_t> cells = index.nearest_cells(query, probe_count(index.centroids()->size()));
  // No cell to probe: the scan reads every code, cell-less ones included.
  return index.scan(pq::CodeSelection{std::span<const std::int64_t>(cells), true}, query, limit);
}

// The vector table picks the k nearest before the join drops chunks of
// deleted documents, so fewer than k can come back.
ChunkHits exact_neighbours(db::Connection& connection, std::span<const float> query, std::int32_t k) {
  auto rows = vault_index::exact_neighbour_rows(connection, query, k);
  if (!rows) return {};
  ChunkHits hits;
  for (const db::Row& row : *rows) {
    auto distance = row.real("distance");
    auto id = row.integer("id");
    auto content = row.text("content");
    // A row the schema rules out is passed over rather than ending the list.
    if (!distance || !id || !content) continue;
    if (!(*distance <= kMaxExactDistance)) continue;
    hits.push_back({*id, std::move(*content)});
  }
  return hits;
}

// The candidates' vectors are read first, in key order, and ranked; the
// chunk rows (texts and documents) are then read nearest first, only until
// the limit is reached. A chunk of a deleted document is passed over, so the
// list is the one that ranking every live candidate would give (equal
// distances keep ascending chunk id).
ChunkHits rerank_on(db::Connection& connection, std::span<const PqScore> candidates, std::span<const float> embedding,
                    std::int32_t limit) {
  if (candidates.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const PqScore& c : candidates) ids.push_back(c.chunk_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto rows = vault_index::candidate_vector_rows(connection, ids);
  if (!rows) return {};
  auto scored = vector::score_candidate_vector_rows(*rows, embedding);
  if (!scored) return {};
  std::stable_sort(scored->begin(), scored->end(),
                   [](const PqScore& a, const PqScore& b) { return nearer(a.distance, b.distance); });
  std::vector<std::int64_t> nearest_first;
  nearest_first.reserve(scored->size());
  for (const PqScore& s : *scored) nearest_first.push_back(s.chunk_id);
  auto chunks = vault_index::first_live_chunks(connection, nearest_first, count_of(limit));
  if (!chunks) return {};
  ChunkHits hits;
  hits.reserve(chunks->size());
  for (auto& [id, content] : *chunks) hits.push_back({id, std::move(content)});
  return hits;
}

}  // namespace

std::size_t probe_count(std::size_t cells) { return std::clamp<std::size_t>(cells / 8, 4, 64); }

std::string fulltext_match_expression(std::string_view query_text) {
  std::string folded;
  text::fold_normalized_chars(query_text, folded);
  // The fold leaves only letters, digits and blanks.
  std::string expression;
  expression.reserve(folded.size());
  std::size_t pos = 0;
  while (pos < folded.size()) {
    if (folded[pos] == ' ') {
      ++pos;
      continue;
    }
    const std::size_t end = std::min(folded.find(' ', pos), folded.size());
    if (!expression.empty()) expression += ' ';
    expression.append(folded, pos, end - pos);
    pos = end;
  }
  return expression;
}

ChunkHits rerank_chunk_candidates_blocking(const db::DbPool& pool, std::span<const PqScore> candidates,
                                           std::span<const float> embedding, std::int32_t limit) {
  if (candidates.empty()) return {};
  auto connection = pool.acquire();
  if (!connection) return {};
  return rerank_on(connection->get(), candidates, embedding, limit);
}

ChunkHits vector_chunk_search_blocking(const db::DbPool& pool, Vector embedding, std::int32_t k, VectorTier* tier) {
  const std::size_t candidates = count_of(k) * kCandidatesPerHit;
  const auto report = [tier](VectorTier used) {
    if (tier) *tier = used;
  };
  // One connection for the whole vector search.
  auto connection = pool.acquire();
  if (!connection) {
    report(VectorTier::kExact);
    return {};
  }
  db::Connection& c = connection->get();
  // One read transaction for the whole search: the codebook, the centroids
  // and the codes are of one generation even while a new one is made
  // current. Without it the index cannot be read consistently, so the
  // search is exact.
  auto read = db::Transaction::begin(c);
  if (!read) {
    report(VectorTier::kExact);
    return exact_neighbours(c, embedding, k);
  }

  // The index as stored, from memory unless it changed since the last
  // search read it. A trained index answers alone, even with no candidate:
  // the probed cells (and the cell-less codes) stand for every stored vector.
  auto index = vault_index::current_memory_index(c);
  if (index && (*index)->codebook()) {
    const vault_index::MemoryIndex& held = **index;
    if (held.centroids()) {
      auto scores = scan_cell_candidates(held, embedding, candidates);
      if (scores) {
        report(VectorTier::kCells);
        return rerank_on(c, *scores, embedding, k);
      }
    }
    auto scores = held.scan(pq::CodeSelection{}, embedding, candidates);
    if (scores && !scores->empty()) {
      report(VectorTier::kCodes);
      return rerank_on(c, *scores, embedding, k);
    }
  }

  report(VectorTier::kExact);
  return exact_neighbours(c, embedding, k);
}

// Ranked with kestro_bm25: bm25's scores, with the chunks' lengths held in
// memory (see fulltext_rank.h).
constexpr std::string_view kFulltextSql =
    "SELECT c.id, c.content\n"
    "         FROM fts_chunks f\n"
    "         JOIN document_chunks c ON f.rowid = c.id\n"
    "         JOIN documents d ON c.doc_id = d.id\n"
    "         WHERE fts_chunks MATCH ?1\n"
    "           AND d.is_deleted = FALSE\n"
    "         ORDER BY kestro_bm25(fts_chunks)\n"
    "         LIMIT ?2";

// The same ranking with the full-text index ranking its matches first and
// only the best of them joined to their chunks and documents; each row also
// tells how many matches were ranked. The score is asked for by name rather
// than through `rank`: ordering by `rank` makes the full-text index sort
// every match before the limit applies, while a limited ORDER BY keeps only
// the best rows as it goes. When deleted documents or missing chunks leave
// fewer than the limit out of a full set of ranked matches, the full
// statement answers instead.
constexpr std::string_view kFulltextRankedFirstSql =
    "WITH ranked AS MATERIALIZED (\n"
    "         SELECT rowid, kestro_bm25(fts_chunks) AS score FROM fts_chunks WHERE fts_chunks MATCH ?1\n"
    "         ORDER BY score LIMIT ?3)\n"
    "         SELECT c.id, c.content, (SELECT COUNT(*) FROM ranked) AS ranked\n"
    "         FROM ranked f\n"
    "         JOIN document_chunks c ON f.rowid = c.id\n"
    "         JOIN documents d ON c.doc_id = d.id\n"
    "         WHERE d.is_deleted = FALSE\n"
    "         ORDER BY f.score\n"
    "         LIMIT ?2";
// Matches ranked first, per hit asked: room for chunks of deleted documents.
constexpr std::int64_t kRankedMatchesPerHit = 4;

Result<ChunkHits> fulltext_chunk_search_blocking(const db::DbPool& pool, std::string_view query_text,
                                                 std::int32_t limit) {
  const std::string expression = fulltext_match_expression(query_text);
  if (expression.empty()) return ChunkHits{};
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // One read transaction: the lengths held are those of the chunks matched.
  KESTRO_TRY(db::Transaction read, db::Transaction::begin(connection.get()));
  KESTRO_TRY(const FulltextRanking ranking,
             FulltextRanking::use(connection.get(), current_chunk_lengths(connection.get())));
  // SQLite reads a negative LIMIT as no limit at all.
  const std::int32_t bounded = std::max<std::int32_t>(limit, 0);
  const std::int64_t ranked = kRankedMatchesPerHit * bounded;
  KESTRO_TRY(std::vector<db::Row> rows, connection->query(kFulltextRankedFirstSql, expression, bounded, ranked));
  // Short of the limit: complete only when fewer matches than were ranked
  // exist (without a row, nothing tells).
  if (rows.size() < static_cast<std::size_t>(bounded) &&
      (rows.empty() || rows.front().integer("ranked").value_or(ranked) >= ranked)) {
    KESTRO_TRY(rows, connection->query(kFulltextSql, expression, bounded));
  }
  ChunkHits hits;
  hits.reserve(rows.size());
  for (const db::Row& row : rows) {
    KESTRO_TRY(const std::int64_t id, row.integer("id"));
    KESTRO_TRY(std::string content, row.text("content"));
    hits.push_back({id, std::move(content)});
  }
  return hits;
}

namespace {

// The chunks among ?2 (a JSON array of ids) that match the phrase ?1.
constexpr std::string_view kChunksHoldingWordSql =
    "SELECT rowid FROM fts_chunks WHERE fts_chunks MATCH ?1 AND rowid IN (SELECT value FROM json_each(?2))";

// The same with each chunk's content, and the content with every matched
// token between the bytes 0x01 and 0x02.
constexpr std::string_view kChunksMarkingWordSql =
    "SELECT rowid, content, highlight(fts_chunks, 0, char(1), char(2)) AS marked FROM fts_chunks "
    "WHERE fts_chunks MATCH ?1 AND rowid IN (SELECT value FROM json_each(?2))";

std::string chunk_ids_json(std::span<const std::int64_t> chunk_ids) {
  std::string ids = "[";
  for (const std::int64_t id : chunk_ids) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
  return ids + "]";
}

// Runs `sql` once per word that has a match expression (quoted, the word's
// pieces are one phrase and never operators), with the ids as ?2, in one
// read transaction; `each` gets the word's index and the rows.
template <typename Each>
Status for_each_word_match(const db::DbPool& pool, std::span<const std::int64_t> chunk_ids,
                           std::span<const std::string> words, std::string_view sql, Each each) {
  const std::string ids = chunk_ids_json(chunk_ids);
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(db::Transaction read, db::Transaction::begin(connection.get()));
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string expression = fulltext_match_expression(words[w]);
    if (expression.empty()) continue;
    KESTRO_TRY(const std::vector<db::Row> rows, connection->query(sql, "\"" + expression + "\"", ids));
    KESTRO_TRY_STATUS(each(w, rows));
  }
  return ok();
}

// The content offsets of the marked tokens; nothing when removing the marks
// does not give back the content.
std::optional<std::vector<std::size_t>> marked_offsets(std::string_view content, std::string_view marked) {
  std::vector<std::size_t> offsets;
  std::string plain;
  plain.reserve(content.size());
  for (const char c : marked) {
    if (c == '\x01') {
      offsets.push_back(plain.size());
    } else if (c != '\x02') {
      plain.push_back(c);
    }
  }
  if (plain != content) return std::nullopt;
  return offsets;
}

}  // namespace

Result<std::vector<std::size_t>> fulltext_words_held(const db::DbPool& pool, std::span<const std::int64_t> chunk_ids,
                                                     std::span<const std::string> words) {
  std::vector<std::size_t> held(chunk_ids.size(), 0);
  if (chunk_ids.empty() || words.empty()) return held;
  const auto count = [&](std::size_t, const std::vector<db::Row>& rows) -> Status {
    for (const db::Row& row : rows) {
      KESTRO_TRY(const std::int64_t id, row.integer("rowid"));
      for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
        if (chunk_ids[i] == id) ++held[i];
      }
    }
    return ok();
  };
  KESTRO_TRY_STATUS(for_each_word_match(pool, chunk_ids, words, kChunksHoldingWordSql, count));
  return held;
}

Result<std::vector<WordOffsets>> fulltext_word_offsets(const db::DbPool& pool, std::span<const std::int64_t> chunk_ids,
                                                       std::span<const std::string> words) {
  std::vector<WordOffsets> found(chunk_ids.size(), WordOffsets(words.size()));
  if (chunk_ids.empty() || words.empty()) return found;
  std::vector<bool> unreadable(chunk_ids.size(), false);
  const auto place = [&](std::size_t word, const std::vector<db::Row>& rows) -> Status {
    for (const db::Row& row : rows) {
      KESTRO_TRY(const std::int64_t id, row.integer("rowid"));
      KESTRO_TRY(const std::string content, row.text("content"));
      KESTRO_TRY(const std::string marked, row.text("marked"));
      const auto offsets = marked_offsets(content, marked);
      for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
        if (chunk_ids[i] != id) continue;
        if (!offsets) unreadable[i] = true;
        if (offsets) found[i][word] = *offsets;
      }
    }
    return ok();
  };
  KESTRO_TRY_STATUS(for_each_word_match(pool, chunk_ids, words, kChunksMarkingWordSql, place));
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (unreadable[i]) found[i] = WordOffsets(words.size());
  }
  return found;
}

ChunkHits fuse_ranked_lists(std::span<const ChunkHit> first, std::span<const ChunkHit> second, std::int32_t limit,
                            double min_score) {
  vector::FusedScores fused;
  fused.reserve(first.size() + second.size());
  for (const auto list : {first, second}) {
    double rank = 0.0;
    for (const ChunkHit& hit : list) {
      auto [entry, inserted] = fused.try_emplace(hit.id, 0.0, std::string());
      if (inserted) entry->second.second = hit.content;
      entry->second.first += 1.0 / (kRrfRankOffset + rank + 1.0);
      rank += 1.0;
    }
  }
  std::vector<vector::FusedResult> kept = vector::collect_fused_results(std::move(fused), min_score);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const vector::FusedResult& a, const vector::FusedResult& b) { return a.score > b.score; });
  const std::size_t keep = std::min(count_of(limit), kept.size());
  ChunkHits hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) hits.push_back({kept[i].key, std::move(kept[i].text)});
  return hits;
}

void vector_chunk_search(Runtime& runtime, const db::DbPool& pool, Vector embedding, std::int32_t k,
                         std::function<void(ChunkHits)> done) {
  runtime.spawn_blocking([pool, embedding = std::move(embedding),
                          k]() mutable { return vector_chunk_search_blocking(pool, std::move(embedding), k); },
                         std::move(done));
}

void fulltext_chunk_search(Runtime& runtime, const db::DbPool& pool, std::string_view query_text, std::int32_t limit,
                           std::function<void(Result<ChunkHits>)> done) {
  runtime.spawn_blocking(
      [pool, text = std::string(query_text), limit] { return fulltext_chunk_search_blocking(pool, text, limit); },
      std::move(done));
}

void rerank_chunk_candidates(Runtime& runtime, const db::DbPool& pool, std::vector<PqScore> candidates,
                             Vector embedding, std::int32_t limit, std::function<void(ChunkHits)> done) {
  runtime.spawn_blocking([pool, candidates = std::move(candidates), embedding = std::move(embedding),
                          limit] { return rerank_chunk_candidates_blocking(pool, candidates, embedding, limit); },
                         std::move(done));
}

void hybrid_chunk_search(Runtime& runtime, const db::DbPool& pool, Vector embedding, std::int32_t k,
                         std::string_view query_text, std::int32_t fulltext_limit,
                         std::function<void(HybridHits)> done) {
  // Whichever half ends second hands both results on.
  struct Join {
    std::mutex mu;
    int pending = 2;
    ChunkHits vector_hits;
    Result<ChunkHits> fulltext = ChunkHits{};
    std::function<void(HybridHits)> done;
    void finish_one(std::unique_lock<std::mutex> lock) {
      if (--pending > 0) return;
      HybridHits out{std::move(vector_hits), std::move(fulltext)};
      auto call = std::move(done);
      lock.unlock();
      call(std::move(out));
    }
  };
  auto join = std::make_shared<Join>();
  join->done = std::move(done);
  vector_chunk_search(runtime, pool, std::move(embedding), k, [join](ChunkHits hits) {
    std::unique_lock lock(join->mu);
    join->vector_hits = std::move(hits);
    join->finish_one(std::move(lock));
  });
  fulltext_chunk_search(runtime, pool, query_text, fulltext_limit, [join](Result<ChunkHits> hits) {
    std::unique_lock lock(join->mu);
    join->fulltext = std::move(hits);
    join->finish_one(std::move(lock));
  });
}

}  // namespace kestro::search
