#include "core/vault-engine/index/pq_commands.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "shell/dispatch.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "core/vault-engine/index/pq.h"

namespace kestro::pq {
namespace {

using vector::kEmbeddingDim;

constexpr std::string_view kSearchCommand = "pq_search";
constexpr std::string_view kTrainCommand = "pq_train";

void print_line(std::FILE* stream, std::string_view text) {
  fmt::print(stream, "{}\n", text);
  std::fflush(stream);
}

// Chunk vectors of exactly 384 floats with their chunk ids, the vectors in
// one flat matrix.
struct ChunkVectors {
  std::vector<std::int64_t> ids;
  std::vector<float> flat;
  std::size_t size() const { return ids.size(); }
  const float* row(std::size_t i) const { return flat.data() + i * kEmbeddingDim; }
};

// One `vec_embeddings` row as (chunk id, vector); the vector is empty unless
// it holds exactly 384 floats.
Result<std::pair<std::int64_t, Vector>> read_vector_row(const db::Row& row) {
  KESTRO_TRY(const std::int64_t id, row.integer("document_chunk_id"));
  KESTRO_TRY(const db::Blob embedding, row.bytes("embedding"));
  Vector v = vector::decode_embedding_blob(embedding);
  if (!vector::is_full_embedding(v)) v.clear();
  return std::pair{id, std::move(v)};
}

constexpr std::string_view kTrainingRowsSql =
    "SELECT document_chunk_id, embedding FROM vec_embeddings LIMIT 500000";

Result<ChunkVectors> read_training_vectors(db::Connection& connection, std::size_t max_rows) {
  KESTRO_TRY(db::Statement statement, connection.prepare(kTrainingRowsSql));
  ChunkVectors out;
  for (std::size_t read = 0; read < max_rows; ++read) {
    KESTRO_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    KESTRO_TRY(auto pair, read_vector_row(statement.row()));
    if (pair.second.empty()) continue;
    out.ids.push_back(pair.first);
    out.flat.insert(out.flat.end(), pair.second.begin(), pair.second.end());
  }
  return out;
}

constexpr std::string_view kStoreCodebookSql =
    "INSERT INTO config (key, value) VALUES ('pq16_codebook', ?1)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value,\n"
    "                                        updated_at = CURRENT_TIMESTAMP";

Status store_codebook(db::Connection& connection, const std::string& document) {
  KESTRO_TRY_STATUS(connection.execute(kStoreCodebookSql, document));
  return ok();
}

constexpr std::string_view kStoreCodeSql =
    "INSERT INTO pq_codes (chunk_id, codes) VALUES (?1, ?2)\n"
    "             ON CONFLICT(chunk_id) DO UPDATE SET codes = excluded.codes";

Status store_code(db::Connection& connection, std::int64_t chunk_id, const PqCode& code) {
  KESTRO_TRY_STATUS(connection.execute(kStoreCodeSql, chunk_id, std::span<const std::uint8_t>(code)));
  return ok();
}

// Every stored vector, not only the ones trained on, so that vectors beyond
// the training read and vectors stored since that read are encoded too.
constexpr std::string_view kAllVectorsSql = "SELECT document_chunk_id, embedding FROM vec_embeddings";

// Encodes and stores the vectors the training read did not cover (or that
// changed since), adding their ids to `written`. Gives the number of new rows.
Result<std::size_t> store_remaining_codes(db::Connection& connection, const PqEncoder& encoder,
                                          const ChunkVectors& trained,
                                          std::unordered_set<std::int64_t>& written) {
  std::unordered_map<std::int64_t, std::size_t> trained_index;
  trained_index.reserve(trained.size());
  for (std::size_t i = 0; i < trained.size(); ++i) trained_index.emplace(trained.ids[i], i);

  std::vector<std::pair<std::int64_t, PqCode>> pending;
  std::size_t added = 0;
  {
    KESTRO_TRY(db::Statement statement, connection.prepare(kAllVectorsSql));
    while (true) {
      KESTRO_TRY(const bool has_row, statement.step());
      if (!has_row) break;
      KESTRO_TRY(auto pair, read_vector_row(statement.row()));
      if (pair.second.empty()) continue;
      const auto found = trained_index.find(pair.first);
      if (found != trained_index.end() &&
          std::memcmp(trained.row(found->second), pair.second.data(), kEmbeddingDim * sizeof(float)) == 0) {
        continue;
      }
      if (written.insert(pair.first).second) ++added;
      pending.emplace_back(pair.first, encoder.encode(pair.second.data()));
    }
  }
  for (const auto& [id, code] : pending) KESTRO_TRY_STATUS(store_code(connection, id, code));
  return added;
}

constexpr std::string_view kCodeIdsSql = "SELECT chunk_id FROM pq_codes";
constexpr std::string_view kDeleteCodeSql = "DELETE FROM pq_codes WHERE chunk_id = ?1";

// Codes of chunks that have no stored vector of 384 floats cannot be
// re-encoded; they would be scored against a codebook they were not made
// with, so they go.
Status remove_stale_codes(db::Connection& connection,
                          const std::unordered_set<std::int64_t>& written) {
  KESTRO_TRY(const std::vector<db::Row> rows, connection.query(kCodeIdsSql));
  for (const db::Row& row : rows) {
    KESTRO_TRY(const std::int64_t id, row.integer("chunk_id"));
    if (written.count(id) == 0) KESTRO_TRY_STATUS(connection.execute(kDeleteCodeSql, id));
  }
  return ok();
}

constexpr std::string_view kChunkContentSql = "SELECT content FROM document_chunks WHERE id = ?1";

json::Value chunk_content(db::Connection& connection, std::int64_t chunk_id) {
  auto row = connection.query_one(kChunkContentSql, chunk_id);
  if (!row || !*row) return nullptr;
  auto content = (*row)->text("content");
  if (!content) return nullptr;
  return json::Value(std::move(*content));
}

}  // namespace

std::string query_dimension_text(std::size_t got) {
  return fmt::format("PQ_SEARCH: expected {}-dim query, got {}", kEmbeddingDim, got);
}

std::string need_embeddings_text(std::size_t have) {
  return fmt::format("PQ_TRAIN: need ≥ {} embeddings to train {} centroids, have {}", kPqCentroids,
                     kPqCentroids, have);
}

std::string pq_trained_text(std::size_t trained, std::size_t written) {
  return fmt::format("PQ_TRAINED: {} embeddings trained, {} codes indexed.", trained, written);
}

Result<json::Value> pq_search(const db::DbPool& pool, std::span<const float> query,
                              std::uint64_t top_k) {
  if (query.size() != kEmbeddingDim) return fail(query_dimension_text(query.size()));
  const std::optional<PQCodebook> codebook = load_pq_codebook(pool);
  if (!codebook) return fail(std::string(kCodebookNotFound));
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(top_k, std::numeric_limits<std::size_t>::max()));
  KESTRO_TRY(const std::vector<PqScore> scores,
             scan_pq_codes(pool, std::nullopt, query, *codebook, limit));

  json::Value results = json::Array{};
  if (scores.empty()) return results;
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  for (const PqScore& score : scores) {
    json::Value item = json::Object{};
    item.member("chunk_id") = score.chunk_id;
    item.member("content") = chunk_content(connection.get(), score.chunk_id);
    // A distance that is not finite is written as null.
    item.member("distance") = static_cast<double>(score.distance);
    results.push_back(std::move(item));
  }
  return results;
}

Result<std::string> pq_train(const db::DbPool& pool, const PqTrainOptions& options) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(const ChunkVectors trained, read_training_vectors(connection.get(), options.training_rows));
  const std::size_t n = trained.size();
  if (n < kPqCentroids) return fail(need_embeddings_text(n));

  print_line(options.out, fmt::format("[PQ] Training PQ-16 on {} embeddings…", n));
  // Training and encoding happen before the write transaction, which then
  // holds the database's write lock only for the writes.
  connection.release();
  const RowMatrix rows{trained.flat.data(), n, kEmbeddingDim, kEmbeddingDim};
  KESTRO_TRY(const PQCodebook codebook, train_pq_codebook(rows, kTrainIterations, options.control));
  KESTRO_TRY(const PqEncoder encoder, PqEncoder::create(codebook));
  std::vector<PqCode> codes(n);
  for (std::size_t i = 0; i < n; ++i) codes[i] = encoder.encode(trained.row(i));
  const std::string document = write_pq_codebook(codebook);

  KESTRO_TRY(connection, pool.acquire());
  KESTRO_TRY(db::Transaction transaction,
             db::Transaction::begin(connection.get(), db::Transaction::Mode::kImmediate));
  KESTRO_TRY_STATUS(store_codebook(connection.get(), document));
  std::unordered_set<std::int64_t> written;
  written.reserve(n);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    KESTRO_TRY_STATUS(store_code(connection.get(), trained.ids[i], codes[i]));
    if (written.insert(trained.ids[i]).second) ++count;
  }
  KESTRO_TRY(const std::size_t added,
             store_remaining_codes(connection.get(), encoder, trained, written));
  count += added;
  KESTRO_TRY_STATUS(remove_stale_codes(connection.get(), written));
  KESTRO_TRY_STATUS(transaction.commit());

  print_line(options.out, fmt::format("[PQ] Codebook trained, {} codes written.", count));
  return pq_trained_text(n, count);
}

Status register_pq_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      kSearchCommand,
      [](const shell::CommandCall& call) -> shell::Reply {
        const auto query = call.read<std::vector<float>>("query");
        const auto top_k = call.read<std::uint64_t>("topK");
        return pq_search(call.state<db::DbPool>(), query, top_k);
      },
      shell::HandlerOptions()
          .check("topK", shell::check_as<std::uint64_t>())
          .state<db::DbPool>("db")
          .run_blocking()));
  return registry.add(
      kTrainCommand,
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(std::string message, pq_train(call.state<db::DbPool>()));
        return json::Value(std::move(message));
      },
      shell::HandlerOptions().state<db::DbPool>("db").run_blocking());
}

}  // namespace kestro::pq
