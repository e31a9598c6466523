#include "core/vault-engine/index/chunk_vector_store.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/vault-engine/index/kmeans.h"
#include "core/vault-engine/index/memory_index.h"
#include "core/vault-engine/index/pq.h"
#include "core/vault-engine/index/vectors.h"
#include "db/sqlite.h"

namespace kestro::vault_index {
namespace {

// The vector table has no upsert: the old row goes first.
constexpr std::string_view kDeleteTableVectorSql = "DELETE FROM vec_embeddings WHERE document_chunk_id = ?1";
constexpr std::string_view kInsertTableVectorSql =
    "INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)";
constexpr std::string_view kDeleteRowVectorSql = "DELETE FROM chunk_vectors WHERE chunk_id = ?1";
constexpr std::string_view kDeleteCodesSql = "DELETE FROM pq_codes WHERE chunk_id = ?1";

constexpr std::string_view kHasCodeSql = "SELECT 1 AS present FROM pq_codes WHERE generation = ?1 AND chunk_id = ?2";
// Without centroids a code keeps the cell its chunk had.
constexpr std::string_view kWriteCodeSql =
    "INSERT INTO pq_codes (generation, chunk_id, codes, cell_id) VALUES (?1, ?2, ?3, ?4)\n"
    "         ON CONFLICT(generation, chunk_id) DO UPDATE SET codes = excluded.codes,\n"
    "                                              cell_id = COALESCE(excluded.cell_id, pq_codes.cell_id)";

// Runs `body` in the caller's transaction, or in an immediate one of its own.
template <class Body>
Status in_write_transaction(db::Connection& connection, Body&& body) {
  if (connection.in_transaction()) return body();
  KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(connection, db::Transaction::Mode::kImmediate));
  KESTRO_TRY_STATUS(body());
  return transaction.commit();
}

// The index to encode with: read before the write transaction when the
// caller has none open, so that a stale copy is never read again while the
// write lock is held.
Result<std::shared_ptr<const MemoryIndex>> index_for_write(db::Connection& connection) {
  if (connection.in_transaction()) return current_memory_index(connection);
  KESTRO_TRY(db::Transaction read, db::Transaction::begin(connection));
  KESTRO_TRY(std::shared_ptr<const MemoryIndex> index, current_memory_index(connection));
  KESTRO_TRY_STATUS(read.commit());
  return index;
}

struct CodeToWrite {
  StoredCode code{};
  std::optional<std::int64_t> cell;
};

Result<std::optional<CodeToWrite>> code_for(const MemoryIndex& index, std::span<const float> embedding) {
  if (!index.codebook() || embedding.size() != vector::kEmbeddingDim) return std::optional<CodeToWrite>();
  CodeToWrite out;
  KESTRO_TRY(out.code, pq::pq_encode(embedding, *index.codebook()));
  if (index.centroids()) {
    // The nearest centroid; the lowest id wins a tie.
    const pq::PackedCentroids cells(*index.centroids(), vector::kEmbeddingDim);
    out.cell = static_cast<std::int64_t>(cells.nearest(embedding.data()));
  }
  return std::optional<CodeToWrite>(out);
}

// Attempts before giving up when the index is replaced between the read of
// its codebook and the write.
constexpr int kWriteAttempts = 3;
constexpr std::string_view kIndexMovedText = "the vector index was replaced while a vector was written";

// The stored stamp inside the write transaction; nothing in `moved` when the
// index was replaced after `index` was read (the codebook and the centroids
// change only with the generation).
Result<std::optional<IndexStamp>> stamp_for_write(db::Connection& connection, const MemoryIndex& index, bool& moved) {
  KESTRO_TRY(const std::optional<IndexStamp> before, index_stamp(connection));
  moved = before && index.stamp() &&
          (before->instance != index.stamp()->instance || before->generation != index.stamp()->generation);
  return before;
}

// Replaces the chunk's vector in the vector table and its plain row.
Status write_vector_rows(db::Connection& connection, std::int64_t chunk_id, std::span<const float> embedding,
                         std::span<const std::uint8_t> bytes) {
  KESTRO_TRY_STATUS(connection.execute(kDeleteTableVectorSql, chunk_id));
  KESTRO_TRY_STATUS(connection.execute(kInsertTableVectorSql, chunk_id, bytes));
  return write_vector_row(connection, chunk_id, embedding);
}

// Writes the chunk's code into the generation of `before`, inside the write
// transaction. `held` is the index in memory as of `before`, or null; on
// return it is the same index with the new code when the chunk had none,
// otherwise null (the next search reads the index again).
Status write_code(db::Connection& connection, const std::optional<IndexStamp>& before, std::int64_t chunk_id,
                  const CodeToWrite& code, std::shared_ptr<const MemoryIndex>& held) {
  // Without the state row searches read generation 0.
  const std::int64_t generation = before ? before->generation : 0;
  KESTRO_TRY(const std::optional<db::Row> had, connection.query_one(kHasCodeSql, generation, chunk_id));
  KESTRO_TRY_STATUS(
      connection.execute(kWriteCodeSql, generation, chunk_id, std::span<const std::uint8_t>(code.code), code.cell));
  KESTRO_TRY(const std::optional<IndexStamp> after, index_stamp(connection));
  // A new code lands at the end of its cell; the copy in memory takes it
  // when it is the one this write started from.
  if (!had && after && before && held && held->stamp() == before) {
    held = held->with_new_code(*after, chunk_id, code.code, code.cell);
  } else {
    held = nullptr;
  }
  return ok();
}

std::span<const std::uint8_t> blob_bytes(const std::string& blob) {
  return {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()};
}

}  // namespace

Status store_chunk_vector(db::Connection& connection, std::int64_t chunk_id, std::span<const float> embedding) {
  const std::string blob = vector::encode_embedding_blob(embedding);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    KESTRO_TRY(const std::shared_ptr<const MemoryIndex> index, index_for_write(connection));
    KESTRO_TRY(const std::optional<CodeToWrite> code, code_for(*index, embedding));
    bool moved = false;
    std::shared_ptr<const MemoryIndex> patched;
    const auto write = [&]() -> Status {
      KESTRO_TRY(const std::optional<IndexStamp> before, stamp_for_write(connection, *index, moved));
      if (moved) return ok();
      KESTRO_TRY_STATUS(write_vector_rows(connection, chunk_id, embedding, blob_bytes(blob)));
      if (!code) return ok();
      patched = index;
      return write_code(connection, before, chunk_id, *code, patched);
    };
    KESTRO_TRY_STATUS(in_write_transaction(connection, write));
    if (moved) continue;
    keep_memory_index(std::move(patched));
    return ok();
  }
  return fail(std::string(kIndexMovedText));
}

namespace {

// The codes of a batch under `index`: one encoder for all of them, and each
// one's cell the nearest held centroid (the lower id on equal distance).
// Nothing for every chunk while no codebook is held.
Result<std::vector<std::optional<CodeToWrite>>> batch_codes(const MemoryIndex& index,
                                                            std::span<const ChunkEmbedding> batch) {
  std::vector<std::optional<CodeToWrite>> out(batch.size());
  if (!index.codebook()) return out;
  KESTRO_TRY(const pq::PqEncoder encoder, pq::PqEncoder::create(*index.codebook()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].vector.size() != vector::kEmbeddingDim) continue;
    CodeToWrite code;
    code.code = encoder.encode(batch[i].vector.data());
    if (index.centroids()) code.cell = index.nearest_cells(batch[i].vector, 1).front();
    out[i] = code;
  }
  return out;
}

// One attempt of a batch: nothing in `moved` when the index was replaced
// before the write lock was taken (the caller reads it again and retries).
std::optional<EmbeddingWriteFailure> write_embedding_batch(db::Connection& connection,
                                                           std::span<const ChunkEmbedding> batch,
                                                           const std::function<void()>& between_vectors_and_codes,
                                                           bool& moved) {
  auto index = index_for_write(connection);
  if (!index) return EmbeddingWriteFailure{EmbeddingWriteStep::kIndex, 0, index.error().message};
  // Encoded before the write lock is taken.
  auto codes = batch_codes(**index, batch);
  if (!codes) return EmbeddingWriteFailure{EmbeddingWriteStep::kIndex, 0, codes.error().message};

  auto transaction = db::Transaction::begin(connection, db::Transaction::Mode::kImmediate);
  if (!transaction) return EmbeddingWriteFailure{EmbeddingWriteStep::kBegin, 0, transaction.error().message};
  auto before = stamp_for_write(connection, **index, moved);
  if (!before) return EmbeddingWriteFailure{EmbeddingWriteStep::kIndex, 0, before.error().message};
  if (moved) return std::nullopt;
  for (const ChunkEmbedding& chunk : batch) {
    const std::string blob = vector::encode_embedding_blob(chunk.vector);
    if (auto cleared = connection.execute(kDeleteTableVectorSql, chunk.chunk_id); !cleared) {
      return EmbeddingWriteFailure{EmbeddingWriteStep::kClear, chunk.chunk_id, cleared.error().message};
    }
    if (auto stored = connection.execute(kInsertTableVectorSql, chunk.chunk_id, blob_bytes(blob)); !stored) {
      return EmbeddingWriteFailure{EmbeddingWriteStep::kStore, chunk.chunk_id, stored.error().message};
    }
    if (auto stored = write_vector_row(connection, chunk.chunk_id, chunk.vector); !stored) {
      return EmbeddingWriteFailure{EmbeddingWriteStep::kStore, chunk.chunk_id, stored.error().message};
    }
  }
  if (between_vectors_and_codes) between_vectors_and_codes();
  std::shared_ptr<const MemoryIndex> held = *index;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!(*codes)[i]) continue;
    if (auto written = write_code(connection, *before, batch[i].chunk_id, *(*codes)[i], held); !written) {
      return EmbeddingWriteFailure{EmbeddingWriteStep::kCode, batch[i].chunk_id, written.error().message};
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return EmbeddingWriteFailure{EmbeddingWriteStep::kCommit, 0, committed.error().message};
  }
  // Kept only once committed: a batch rolled back leaves the copy in memory
  // as the database has it.
  if (held != *index) keep_memory_index(std::move(held));
  return std::nullopt;
}

}  // namespace

std::optional<EmbeddingWriteFailure> store_chunk_embeddings(db::Connection& connection,
                                                            std::span<const ChunkEmbedding> batch,
                                                            const std::function<void()>& between_vectors_and_codes) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    bool moved = false;
    auto failure = write_embedding_batch(connection, batch, between_vectors_and_codes, moved);
    if (failure || !moved) return failure;
  }
  return EmbeddingWriteFailure{EmbeddingWriteStep::kIndex, 0, std::string(kIndexMovedText)};
}

namespace {

Status delete_vector(db::Connection& connection, std::int64_t chunk_id) {
  KESTRO_TRY_STATUS(connection.execute(kDeleteTableVectorSql, chunk_id));
  KESTRO_TRY_STATUS(connection.execute(kDeleteRowVectorSql, chunk_id));
  KESTRO_TRY_STATUS(connection.execute(kDeleteCodesSql, chunk_id));
  return ok();
}

}  // namespace

Status delete_chunk_vector(db::Connection& connection, std::int64_t chunk_id) {
  return in_write_transaction(connection, [&] { return delete_vector(connection, chunk_id); });
}

constexpr std::string_view kOrphanVectorsSql =
    "SELECT v.document_chunk_id FROM vec_embeddings v "
    "WHERE NOT EXISTS (SELECT 1 FROM document_chunks c WHERE c.id = v.document_chunk_id) LIMIT ?1";

Result<std::vector<std::int64_t>> orphan_vector_ids(db::Connection& connection, std::int64_t limit) {
  KESTRO_TRY(std::vector<db::Row> rows, connection.query(kOrphanVectorsSql, limit));
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRO_TRY(std::int64_t id, row.integer("document_chunk_id"));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace kestro::vault_index
