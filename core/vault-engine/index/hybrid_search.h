// Hybrid search over the vault's document chunks: a vector search (through
// the inverted-file and product-quantisation index when one is trained, the
// codes alone when only a codebook is stored, the exact nearest-neighbour
// query of the vector table otherwise), a bm25-ranked full-text search, and
// the reciprocal-rank fusion of the two rankings.
//
// The searches block on the database. The *_blocking forms run on the
// calling thread, which must be allowed to block (the blocking pool, a test
// or a benchmark); the asynchronous forms run the same work on the
// runtime's blocking pool and call `done` once, on a task thread (not at all
// if the runtime stops before the work ran). Each search takes its own
// pooled connection for each statement it runs, so the two halves of a
// hybrid search never wait on each other's connection.
//
// Failures: the vector search never fails (a missing or unreadable index
// moves it to the next way of searching; a failed query gives fewer hits);
// the full-text search gives the database error of its query; the fusion
// cannot fail. Only the order of a list carries its ranking: no score
// leaves this module.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "core/vault-engine/index/vectors.h"
#include "db/pool.h"

namespace kestro::search {

using vector::PqScore;
using vector::Vector;

// One passage: the `id` of its `document_chunks` row and its text.
struct ChunkHit {
  std::int64_t id = 0;
  std::string content;
  friend bool operator==(const ChunkHit&, const ChunkHit&) = default;
};
using ChunkHits = std::vector<ChunkHit>;

// The exact search keeps hits no farther than this Euclidean distance: two
// unit vectors whose cosine similarity is 0.5.
inline constexpr double kMaxExactDistance = 1.0;
// Reciprocal-rank constant: rank r (from 0) adds 1 / (60 + r + 1).
inline constexpr double kRrfRankOffset = 60.0;
// Approximate candidates per wanted hit, re-ranked on their exact vectors.
inline constexpr std::size_t kCandidatesPerHit = 10;

// How a vector search found its hits.
enum class VectorTier {
  kCells,  // nearest cells of the trained index, then the exact re-rank
  kCodes,  // every stored code, then the exact re-rank
  kExact,  // nearest neighbours in the vector table
};

// floor(cells / 8) held to 4..64: the cells a query probes.
std::size_t probe_count(std::size_t cells);

// The match expression of a question: its letters and digits as words
// (anything else separates words), joined by single blanks; empty when the
// question has no letter or digit. The upper-case words AND, OR and NOT stay
// operators of the full-text syntax.
std::string fulltext_match_expression(std::string_view query_text);

// At most k chunks of live documents nearest to the query, nearest first.
// `tier`, when given, receives the way the hits were found.
ChunkHits vector_chunk_search_blocking(const db::DbPool& pool, Vector embedding, std::int32_t k,
                                       VectorTier* tier = nullptr);

// At most `limit` chunks of live documents matching every word of the
// question, best bm25 first; no statement runs when the question has no
// word. Fails with the database error of the query (also for an expression
// the full-text syntax refuses, such as one ending in OR).
Result<ChunkHits> fulltext_chunk_search_blocking(const db::DbPool& pool, std::string_view query_text,
                                                 std::int32_t limit);

// For each chunk of `chunk_ids`, in their order, how many of `words` it
// holds as the full-text index reads them (case, accents and word endings
// folded the way the index folds them); a word without a letter or digit is
// held by none. One statement per such word, in one read transaction; fails
// with the database error.
Result<std::vector<std::size_t>> fulltext_words_held(const db::DbPool& pool, std::span<const std::int64_t> chunk_ids,
                                                     std::span<const std::string> words);

// Where the words lie in one chunk's text: for each word, in the order
// given, the byte offsets in the chunk's content at which the full-text
// index matches it (empty when it does not).
using WordOffsets = std::vector<std::vector<std::size_t>>;

// For each chunk of `chunk_ids`, in their order, where each of `words` lies
// in its content, as the full-text index matches it (the folding of
// fulltext_words_held). A chunk whose marked text does not give back its
// content exactly (it holds the marker bytes itself) has no offsets. One
// statement per word, in one read transaction; fails with the database
// error.
Result<std::vector<WordOffsets>> fulltext_word_offsets(const db::DbPool& pool, std::span<const std::int64_t> chunk_ids,
                                                       std::span<const std::string> words);

// The candidates' chunks of live documents ordered by the exact squared
// distance of their stored vectors to the query (equal distances: the lower
// chunk id first), at most `limit`. The approximate distances play
// no part. No statement runs without candidates; a failed query gives an
// empty list.
ChunkHits rerank_chunk_candidates_blocking(const db::DbPool& pool, std::span<const PqScore> candidates,
                                           std::span<const float> embedding, std::int32_t limit);

// Reciprocal-rank fusion of two rankings: each occurrence at rank r (from 0)
// in either list adds 1 / (61 + r) to its chunk's score; a chunk keeps the
// content it had where it was first seen (the first list before the
// second). Chunks scoring at least `min_score`, highest first, at most
// `limit`; equal scores come in no defined order.
ChunkHits fuse_ranked_lists(std::span<const ChunkHit> first, std::span<const ChunkHit> second, std::int32_t limit,
                            double min_score);

struct HybridHits {
  ChunkHits vector_hits;
  Result<ChunkHits> fulltext;
};

// The asynchronous forms. The pool handle, the embedding and the text are
// copied or moved into the work; the caller need not keep them.
void vector_chunk_search(Runtime& runtime, const db::DbPool& pool, Vector embedding, std::int32_t k,
                         std::function<void(ChunkHits)> done);
void fulltext_chunk_search(Runtime& runtime, const db::DbPool& pool, std::string_view query_text, std::int32_t limit,
                           std::function<void(Result<ChunkHits>)> done);
void rerank_chunk_candidates(Runtime& runtime, const db::DbPool& pool, std::vector<PqScore> candidates,
                             Vector embedding, std::int32_t limit, std::function<void(ChunkHits)> done);

// Both searches at once, each on its own blocking thread and pooled
// connection; `done` runs when both have finished. Never fails as a whole:
// the full-text half carries its own result.
void hybrid_chunk_search(Runtime& runtime, const db::DbPool& pool, Vector embedding, std::int32_t k,
                         std::string_view query_text, std::int32_t fulltext_limit,
                         std::function<void(HybridHits)> done);

}  // namespace kestro::search
