// The two front-end commands over the product-quantisation index:
// `pq_search` ranks the stored codes against a query embedding and answers
// the best chunks with their text; `pq_train` trains a fresh codebook from
// the stored chunk vectors and re-encodes every stored vector with it.
//
// Both block on the database (and pq_train on seconds of training), so the
// dispatcher runs them on the blocking pool. Failures are the error texts
// the front end shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/kmeans.h"

namespace kestro::db {
class DbPool;
}
namespace kestro::shell {
class CommandRegistry;
}

namespace kestro::pq {

inline constexpr std::string_view kCodebookNotFound = "PQ_SEARCH: codebook not found — run pq_train first";
// Vectors read for training; every stored vector is re-encoded.
inline constexpr std::size_t kPqTrainRowLimit = 500000;

// "PQ_SEARCH: expected 384-dim query, got {}".
std::string query_dimension_text(std::size_t got);
// "PQ_TRAIN: need ≥ 256 embeddings to train 256 centroids, have {}".
std::string need_embeddings_text(std::size_t have);
// "PQ_TRAINED: {} embeddings trained, {} codes indexed."
std::string pq_trained_text(std::size_t trained, std::size_t written);

// An array of {"chunk_id", "content" (text or null), "distance" (number or
// null)} objects, nearest first, at most top_k long. A chunk deleted since
// its code was written keeps its place with content null.
Result<json::Value> pq_search(const db::DbPool& pool, std::span<const float> query, std::uint64_t top_k);

struct PqTrainOptions {
  KMeansControl control;
  // Rows read for training (tests lower it).
  std::size_t training_rows = kPqTrainRowLimit;
  vault_index::GenerationWriteOptions write;
};

// Trains on the first 500,000 stored vectors of 384 floats, then writes a
// new generation of the index: the code of every stored vector (the ones
// read first, then any others, each kept in the cell its chunk had) and, as
// it becomes current, the codebook. Codes of chunks that have no usable
// stored vector are not carried over: no code is ever scored against a
// codebook it was not made with. A failure leaves the index as it was.
// The answer counts the codes written for the vectors read; the others are
// counted in a line of their own.
Result<std::string> pq_train(const db::DbPool& pool, const PqTrainOptions& options = {});

// Registers "pq_search" and "pq_train"; both need the managed DbPool.
Status register_pq_commands(shell::CommandRegistry& registry);

}  // namespace kestro::pq
