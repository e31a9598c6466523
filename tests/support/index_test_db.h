// Test support for the vector index: a migrated test database behind a
// connection pool, with sqlite-vec loaded and the chunk vector table made,
// helpers that store documents, chunks and vectors, and synthetic clustered
// unit vectors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault-engine/index/vectors.h"
#include "db/pool.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {

class IndexDb {
 public:
  // Every connection carries the program's own SQL functions; `after_connect`
  // runs next on each (a statement trace, say).
  explicit IndexDb(std::function<Status(db::Connection&)> after_connect = {});

  const db::DbPool& pool() const { return *pool_; }
  db::PooledConnection connection() const;

  std::int64_t add_document(bool deleted = false);
  // A chunk of `doc_id`, with its vector stored when given.
  std::int64_t add_chunk(std::int64_t doc_id, std::string_view content, const std::optional<vector::Vector>& embedding);
  // Many chunks of `doc_id` in one transaction, contents "chunk {i}" and
  // with their vectors when `store_vectors`; gives their ids.
  std::vector<std::int64_t> add_chunks(std::int64_t doc_id, const std::vector<vector::Vector>& vectors,
                                       bool store_vectors = true);
  // Stores raw vector bytes for a chunk id (any length).
  void put_vector_bytes(std::int64_t chunk_id, const std::string& bytes);
  void delete_chunk(std::int64_t chunk_id);

  std::optional<std::string> config(std::string_view key) const;
  void set_config(std::string_view key, std::string_view value);
  struct CodeRow {
    std::int64_t chunk_id = 0;
    std::vector<std::uint8_t> codes;
    std::optional<std::int64_t> cell_id;
  };
  // The codes of the current generation, the ones searches read.
  std::vector<CodeRow> codes() const;
  std::int64_t count(std::string_view table) const;

 private:
  TempDir dir_;
  std::optional<db::DbPool> pool_;
};

// For the fixture programs that work on a test database another process
// made: a pool on the existing file, with sqlite-vec registered for the
// process. The error's text on failure.
Result<db::DbPool> open_existing_index_db(const std::string& path);

// n unit vectors of 384 floats around `clusters` random centres,
// reproducible from `seed`.
std::vector<vector::Vector> clustered_vectors(std::size_t n, std::size_t clusters, std::uint32_t seed);

// A stream whose text can be read back: for printed lines.
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* get() const { return file_; }
  std::string text() const;

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace kestro::testing
