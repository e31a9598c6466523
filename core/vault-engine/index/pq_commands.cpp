#include "core/vault-engine/index/pq_commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/progress.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/pq.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "shell/dispatch.h"

namespace kestro::pq {
namespace {

using vector::kEmbeddingDim;

constexpr std::string_view kSearchCommand = "pq_search";
constexpr std::string_view kTrainCommand = "pq_train";

constexpr std::string_view kLogTarget = "kestro_desktop::pq";

}  // namespace

std::string query_dimension_text(std::size_t got) {
  return fmt::format("PQ_SEARCH: expected {}-dim query, got {}", kEmbeddingDim, got);
}

std::string need_embeddings_text(std::size_t have) {
  return fmt::format("PQ_TRAIN: need ≥ {} embeddings to train {} centroids, have {}", kPqCentroids, kPqCentroids, have);
}

std::string pq_trained_text(std::size_t trained, std::size_t written) {
  return fmt::format("PQ_TRAINED: {} embeddings trained, {} codes indexed.", trained, written);
}

Result<json::Value> pq_search(const db::DbPool& pool, std::span<const float> query, std::uint64_t top_k) {
  if (query.size() != kEmbeddingDim) return fail(query_dimension_text(query.size()));
  // One connection for the whole search: the codebook, the scan and the
  // contents of the hits, three statements whatever top_k is.
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // One read transaction: the codebook and the codes are of one generation
  // even while a new one is made current.
  KESTRO_TRY(db::Transaction read, db::Transaction::begin(connection.get()));
  const std::optional<PQCodebook> codebook = load_pq_codebook(connection.get());
  if (!codebook) return fail(std::string(kCodebookNotFound));
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, std::numeric_limits<std::size_t>::max()));
  KESTRO_TRY(const std::vector<PqScore> scores,
             scan_pq_codes(connection.get(), CodeSelection{}, query, *codebook, limit));

  json::Value results = json::Array{};
  if (scores.empty()) return results;
  std::vector<std::int64_t> ids;
  ids.reserve(scores.size());
  for (const PqScore& score : scores) ids.push_back(score.chunk_id);
  // A chunk deleted since its code was written answers with content null.
  const auto contents = vault_index::chunk_contents(connection.get(), ids);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    json::Value item = json::Object{};
    item.member("chunk_id") = scores[i].chunk_id;
    item.member("content") = contents && (*contents)[i] ? json::Value(*(*contents)[i]) : json::Value();
    // A distance that is not finite is written as null.
    item.member("distance") = static_cast<double>(scores[i].distance);
    results.push_back(std::move(item));
  }
  return results;
}

Result<std::string> pq_train(const db::DbPool& pool, const PqTrainOptions& options) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(const vault_index::StoredVectors trained,
             vault_index::read_vectors(connection.get(), vault_index::VectorSource::kAllStored, options.training_rows));
  const std::size_t n = trained.size();
  if (n < kPqCentroids) return fail(need_embeddings_text(n));

  progress::line(kLogTarget, fmt::format("[PQ] Training PQ-16 on {} embeddings…", n));
  // Training and encoding happen before anything is written.
  connection.release();
  const RowMatrix rows{trained.flat.data(), n, kEmbeddingDim, kEmbeddingDim};
  KESTRO_TRY(const PQCodebook codebook, train_pq_codebook(rows, kTrainIterations, options.control));
  KESTRO_TRY(const PqEncoder encoder, PqEncoder::create(codebook));
  std::vector<PqCode> codes(n);
  for (std::size_t i = 0; i < n; ++i) codes[i] = encoder.encode(trained.row(i));
  const std::string document = write_pq_codebook(codebook);

  // A new generation: its codes keep the cells their chunks have now, and
  // every stored vector gets a code of the new codebook, so that no code
  // of the earlier one is scored against it.
  KESTRO_TRY(vault_index::GenerationWriter writer, vault_index::GenerationWriter::begin(pool, options.write));
  for (std::size_t i = 0; i < n; ++i) KESTRO_TRY_STATUS(writer.add({trained.ids[i], codes[i], std::nullopt}));
  KESTRO_TRY_STATUS(writer.flush());
  const std::size_t count = writer.written();
  KESTRO_TRY(const std::size_t further, add_unread_codes(
                                            pool, vault_index::VectorSource::kAllStored, trained, encoder,
                                            [](const float*) { return std::optional<std::int64_t>(); }, writer));
  const vault_index::IndexSetting setting{kCodebookKey, document};
  // Vectors stored while this ran get their codes once the codebook is
  // current, in the cells their chunks have.
  KESTRO_TRY_STATUS(
      writer.make_current(std::span(&setting, 1), {}, [&encoder](std::int64_t id, std::span<const float> v) {
        return std::optional<vault_index::CodeWrite>({id, encoder.encode(v.data()), std::nullopt});
      }));

  progress::line(kLogTarget, fmt::format("[PQ] Codebook trained, {} codes written.", count));
  if (further > 0) {
    progress::line(kLogTarget, fmt::format("[PQ] {} more stored vectors re-encoded with the new codebook.", further));
  }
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
      shell::HandlerOptions().check("topK", shell::check_as<std::uint64_t>()).state<db::DbPool>("db").run_blocking()));
  return registry.add(
      kTrainCommand,
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(std::string message, pq_train(call.state<db::DbPool>()));
        // A new codebook: the inverted file is trained on it when due.
        ivf::request_index_training(call.app());
        return json::Value(std::move(message));
      },
      shell::HandlerOptions().state<db::DbPool>("db").run_blocking());
}

}  // namespace kestro::pq
