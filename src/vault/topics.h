// The topic map (vault_get_topics): up to four short labels that say what
// the vault is about, chosen by the vault's shape. Several indexed folders
// with live documents are labelled by their folder names; a small vault by
// the commonest words of its newest documents; a larger one by clustering a
// random sample of chunk vectors and labelling each cluster by its most
// central chunk. Blocking (statements on the pool, one after another);
// nothing is written. Labels of a large vault vary from call to call.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/vault-engine/index/vectors.h"
#include "db/pool.h"

namespace kestro::vault {

inline constexpr std::size_t kMaxTopics = 4;
// Vaults of at most this many live documents are labelled by their words.
inline constexpr std::int64_t kSmallVaultDocuments = 8;
inline constexpr std::size_t kTopicKmeansPasses = 20;

// 1 - a.b / (|a| |b|): the dot product over the shorter length, each norm
// over its own vector; 1 when either norm is 0.
double cosine_distance(std::span<const float> a, std::span<const float> b);

// The cluster of each vector after k-means on cosine distance: start points
// every max(1, n / k)-th vector, all vectors in cluster 0 at first, at most
// `cap` passes (a pass assigns each vector to its nearest centroid, the
// lowest index winning ties, stops when nothing changed, else moves every
// centroid with members to their mean). Empty when n or k is 0.
std::vector<std::size_t> kmeans_assign(std::span<const vector::IdVector> vectors, std::size_t k, std::size_t cap);

// The label of a stored folder: its last component (either separator, a
// trailing one ignored), or the whole text when it has none (a root).
std::string folder_label(std::string_view stored);

// The command's body. Fails with the database error's own text where the
// count of live documents or a first-chunk read fails; other failures only
// move on to the next source.
Result<std::vector<std::string>> vault_get_topics(const db::DbPool& pool);

}  // namespace kestro::vault
