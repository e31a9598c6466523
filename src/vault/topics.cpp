/*
 * Chooses the vault's topic labels by trying sources in turn and stopping at the first that gives
 * any: folder names, words of the newest documents in a small vault, clusters of sampled vectors,
 * then the first chunks again. vault_get_topics runs this chain through topics_of and afterwards
 * checks the pool for damage. Most helpers turn a failed read into an empty result, which moves
 * the chain on, while the live count and the first-chunk reads pass their error up. Vectors,
 * assignments and members are linked by position in the sample, and chunk ids are used only to
 * fetch text.
 */
#include "vault/topics.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "db/sqlite.h"
#include "vault/folder_match.h"
#include "vault/keywords.h"

namespace kestro::vault {
namespace {

using vector::IdVector;
using vector::Vector;

constexpr std::string_view kTopicLiveDocumentsSql = "SELECT COUNT(*) AS n FROM documents WHERE is_deleted = FALSE";
constexpr std::string_view kFoldersSql = "SELECT path FROM indexed_folders ORDER BY path ASC";
// The limit is written into the statement and does not follow kMaxTopics. A document without a
// chunk 0 is dropped by the join and takes none of the four places.
constexpr std::string_view kFirstChunksSql =
    "SELECT c.content FROM document_chunks c\n"
    "JOIN documents d ON c.doc_id = d.id\n"
    "WHERE d.is_deleted = FALSE AND c.chunk_index = 0\n"
    "ORDER BY d.created_at DESC LIMIT 4";
// The random order draws a new sample on each call, so start points and clusters can differ even
// when the vault has not changed.
constexpr std::string_view kSampleSql =
    "SELECT v.document_chunk_id, v.embedding\n"
    "FROM vec_embeddings v\n"
    "JOIN document_chunks c ON v.document_chunk_id = c.id\n"
    "JOIN documents d ON c.doc_id = d.id\n"
    "WHERE d.is_deleted = FALSE\n"
    "ORDER BY RANDOM()\n"
    "LIMIT 200";
constexpr std::string_view kChunkContentSql = "SELECT content FROM document_chunks WHERE id = ?1";

Result<std::int64_t> count_live_documents(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(kTopicLiveDocumentsSql));
  if (!row) return std::int64_t{0};
  return row->integer("n");
}

// Folder names when more than one registered folder holds live documents.
std::vector<std::string> folder_topics(const db::DbPool& pool) {
  std::vector<std::string> folders;
  {
    // This connection is released at the end of the block, before the loop below hands the pool to
    // count_live_folder_documents for each folder.
    auto connection = pool.acquire();
    if (!connection) return {};
    auto rows = (*connection)->query(kFoldersSql);
    if (!rows) return {};
    for (const auto& row : *rows) {
      if (auto path = row.text("path")) folders.push_back(std::move(*path));
    }
  }
  std::vector<std::string> retained;
  for (const auto& folder : folders) {
    // A failed count is treated like an empty folder: the folder is left out and the others are
    // still tried.
    auto n = count_live_folder_documents(pool, folder_match(folder));
    if (n && *n > 0) retained.push_back(folder);
  }
  // A single folder name would say little about the contents, so an empty list is returned and
  // topics_of goes on to the next source.
  if (retained.size() <= 1) return {};
  std::vector<std::string> labels;
  // Labels follow path order and repeats are kept: /v/alpha, /v/beta and /w/alpha give alpha,
  // beta, alpha.
  for (std::size_t i = 0; i < retained.size() && i < kMaxTopics; ++i) labels.push_back(folder_label(retained[i]));
  return labels;
}

Result<std::vector<std::string>> first_chunk_texts(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kFirstChunksSql));
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    KESTRO_TRY(std::string text, row.text("content"));
    texts.push_back(std::move(text));
  }
  return texts;
}

// The usable sample vectors; nothing when the query fails.
std::vector<IdVector> sample_vectors(const db::DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return {};
  auto rows = (*connection)->query(kSampleSql);
  if (!rows) return {};
  std::vector<IdVector> out;
  for (const auto& row : *rows) {
    auto id = row.integer("document_chunk_id");
    auto blob = row.bytes("embedding");
    // Each float takes 4 bytes, so a blob of 10 bytes cannot be decoded whole. Such a row is
    // skipped and the rest of the sample is still used.
    if (!id || !blob || blob->empty() || blob->size() % 4 != 0) continue;
    out.emplace_back(*id, vector::decode_embedding_blob(std::span<const std::uint8_t>(blob->data(), blob->size())));
  }
  return out;
}

// Averages the members position by position. A shorter vector counts as 0 where it has no value,
// because the sum is divided by the full member count: {2} and {4, 6} give {3, 3}. With no members
// the result is an empty vector and nothing is divided.
Vector mean_of(std::span<const IdVector> vectors, std::span<const std::size_t> members) {
  std::size_t length = 0;
  for (std::size_t m : members) length = std::max(length, vectors[m].second.size());
  std::vector<double> sum(length, 0.0);
  for (std::size_t m : members) {
    const Vector& v = vectors[m].second;
    for (std::size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
  }
  Vector mean(length);
  for (std::size_t i = 0; i < length; ++i) mean[i] = static_cast<float>(sum[i] / static_cast<double>(members.size()));
  return mean;
}

// A failed lookup looks the same as a cluster without members, which both callers skip.
std::vector<std::size_t> members_of(std::span<const std::size_t> assignments, std::size_t cluster) {
  auto indices = vector::collect_cluster_member_indices(assignments, 0, assignments.size(), cluster);
  return indices ? std::move(*indices) : std::vector<std::size_t>{};
}

std::optional<std::string> chunk_content(const db::DbPool& pool, std::int64_t chunk_id) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  auto row = (*connection)->query_one(kChunkContentSql, chunk_id);
  if (!row || !*row) return std::nullopt;
  auto text = (*row)->text("content");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One label per cluster of the sample, in cluster order, each label once.
std::vector<std::string> cluster_topics(const db::DbPool& pool, const std::vector<IdVector>& sample) {
  // There are never more clusters than vectors, so a sample of two gives at most two labels.
  const std::size_t k = std::min(sample.size(), kMaxTopics);
  const std::vector<std::size_t> assignments = kmeans_assign(sample, k, kTopicKmeansPasses);
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < k; ++c) {
    const std::vector<std::size_t> members = members_of(assignments, c);
    // The front() call below needs at least one member.
    if (members.empty()) continue;
    // kmeans_assign returns only assignments, so the centre is worked out again from the final
    // members.
    const Vector centre = mean_of(sample, members);
    std::size_t representative = members.front();
    double best = cosine_distance(sample[representative].second, centre);
    for (std::size_t m : members) {
      const double d = cosine_distance(sample[m].second, centre);
      // The strict comparison keeps the earliest member when several are equally close to the
      // centre.
      if (d < best) {
        best = d;
        representative = m;
      }
    }
    auto text = chunk_content(pool, sample[representative].first);
    if (!text) continue;
    auto label = extract_keywords(*text);
    if (label && std::find(labels.begin(), labels.end(), *label) == labels.end()) labels.push_back(std::move(*label));
  }
  return labels;
}

}  // namespace

double cosine_distance(std::span<const float> a, std::span<const float> b) {
  double dot = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += static_cast<double>(a[i]) * b[i];
  double na = 0.0;
  double nb = 0.0;
  for (float x : a) na += static_cast<double>(x) * x;
  for (float x : b) nb += static_cast<double>(x) * x;
  // Without this a zero vector would divide 0 by 0, and the resulting NaN would make every later
  // comparison false. For {3, 4} and {4, 3} the dot product is 24 and both norms are 5, so the
  // distance is 1 - 24/25 = 0.04.
  if (na == 0.0 || nb == 0.0) return 1.0;
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<std::size_t> kmeans_assign(std::span<const IdVector> vectors, std::size_t k, std::size_t cap) {
  if (vectors.empty() || k == 0) return {};
  std::vector<Vector> plain;
  plain.reserve(vectors.size());
  for (const auto& v : vectors) plain.push_back(v.second);
  auto starts = vector::pick_initial_centroids(plain, k);
  // An empty result leaves cluster_topics without members to label, and topics_of then falls back
  // to the first chunks.
  if (!starts) return {};
  std::vector<Vector> centroids = std::move(*starts);
  // Because everything starts in cluster 0, a first pass that leaves every vector there counts as
  // unchanged and ends the loop. With k = 1 this is what happens.
  std::vector<std::size_t> assignments(vectors.size(), 0);
  for (std::size_t pass = 0; pass < cap; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      std::size_t nearest = 0;
      double best = cosine_distance(vectors[i].second, centroids[0]);
      for (std::size_t c = 1; c < centroids.size(); ++c) {
        const double d = cosine_distance(vectors[i].second, centroids[c]);
        if (d < best) {
          best = d;
          nearest = c;
        }
      }
      if (assignments[i] != nearest) {
        assignments[i] = nearest;
        changed = true;
      }
    }
    // Unchanged assignments would give the same means again, so further passes could not alter the
    // result.
    if (!changed) break;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      const std::vector<std::size_t> members = members_of(assignments, c);
      // A cluster without members keeps its old centroid and may still win vectors in a later
      // pass. Centroids move only after all vectors are assigned, so the whole pass compares
      // against the same set.
      if (!members.empty()) centroids[c] = mean_of(vectors, members);
    }
  }
  return assignments;
}

std::string folder_label(std::string_view stored) {
  // "C:\data\Reports\" is trimmed to "C:\data\Reports" and gives "Reports". "C:\" becomes "C:",
  // which has no separator left and is caught by the drive check, and "/" becomes empty.
  std::string_view trimmed = stored;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  const auto separator = trimmed.find_last_of("/\\");
  const std::string_view last = separator == std::string_view::npos ? trimmed : trimmed.substr(separator + 1);
  // A root ("/", "C:\") or a parent step has no name of its own.
  const bool drive = separator == std::string_view::npos && last.size() == 2 && last[1] == ':';
  // The untrimmed text is returned here, so "C:\" keeps its backslash and "/a/.." comes back
  // whole.
  if (last.empty() || last == "." || last == ".." || drive) return std::string(stored);
  return std::string(last);
}

namespace {

Result<std::vector<std::string>> topics_of(const db::DbPool& pool) {
  KESTRO_TRY(std::int64_t live, count_live_documents(pool));
  if (live == 0) return std::vector<std::string>{};

  if (auto folders = folder_topics(pool); !folders.empty()) return folders;

  if (live <= kSmallVaultDocuments) {
    KESTRO_TRY(auto texts, first_chunk_texts(pool));
    std::vector<std::string> labels;
    for (auto& label : collect_document_labels(texts)) {
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
    }
    // A small vault whose texts give no label is not finished: it goes on to the vector sample
    // like a larger one.
    if (!labels.empty()) return labels;
  }

  if (const auto sample = sample_vectors(pool); !sample.empty()) {
    if (auto labels = cluster_topics(pool, sample); !labels.empty()) return labels;
  }

  // Repeats are kept in this last source, unlike in the small-vault step, so four documents about
  // harbours can give "Harbour" four times.
  KESTRO_TRY(auto texts, first_chunk_texts(pool));
  return collect_document_labels(texts);
}

}  // namespace

Result<std::vector<std::string>> vault_get_topics(const db::DbPool& pool) {
  // The result is held and not returned at once, because the damage check must follow the reads.
  // When the pool reports damage, that error replaces both a list of labels and an error from
  // topics_of.
  auto topics = topics_of(pool);
  // The folder, sample and cluster reads give fewer topics when they fail; a
  // damaged page must not pass for a smaller map.
  KESTRO_TRY_STATUS(pool.damage().intact());
  return topics;
}

}  // namespace kestro::vault
