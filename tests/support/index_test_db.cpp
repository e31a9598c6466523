/*
 * Gives tests a migrated index database behind a pool, plus small readers and writers over it. The
 * IndexDb methods borrow a connection from that pool and pass the results through must, so a
 * database error surfaces as an exception carrying the error's text. open_existing_index_db hands
 * the error back to its caller instead. The clustered vectors and the captured stream are
 * independent of the database.
 */
#include "tests/support/index_test_db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "db/embedding_size.h"
#include "db/migrations.h"
#include "db/open_db.h"
#include "tests/support/test_db.h"
#include "text/sql_functions.h"

namespace kestro::testing {
namespace {

template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}

void must(Status status) {
  if (!status) throw std::runtime_error(status.error().message);
}

}  // namespace

IndexDb::IndexDb(std::function<Status(db::Connection&)> after_connect) {
  quiet_sqlcipher_log();
  // The order matters: sqlite-vec is registered first because the vec0 table created at the end
  // needs its module, and migrations need the pool.
  must(db::register_sqlite_vec(build_bin_dir()));
  db::DbPoolOptions options;
  options.connection = test_db_options(dir_ / "index.db");
  options.after_connect = [after_connect = std::move(after_connect)](db::Connection& c) -> Status {
    // Text functions are registered before the caller's hook runs, so the hook can already use
    // them. An empty hook tests false and counts as success.
    KESTRO_TRY_STATUS(text::register_text_functions(c.handle()));
    return after_connect ? after_connect(c) : ok();
  };
  pool_ = must(db::DbPool::create(options));
  auto c = connection();
  must(db::run_schema_migrations(c.get()));
  const std::string vector_table =
      "CREATE VIRTUAL TABLE IF NOT EXISTS vec_embeddings USING vec0("
      "document_chunk_id INTEGER PRIMARY KEY, embedding FLOAT[" +
      std::to_string(db::kEmbeddingDim) + "])";
  must(c->execute_batch(vector_table));
}

db::PooledConnection IndexDb::connection() const { return must(pool_->acquire()); }

std::int64_t IndexDb::add_document(bool deleted) {
  auto c = connection();
  // The row count makes the next name: doc0 in an empty table, then doc1. Documents flagged as
  // deleted are still rows, so they count too, and names stay distinct as long as rows are only
  // added.
  const auto next = must(c->query_one("SELECT COUNT(*) AS n FROM documents"));
  const std::string name = "doc" + std::to_string(must(next->integer("n")));
  must(
      c->execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, ?2, ?3)", name, name, deleted));
  return c->last_insert_rowid();
}

std::int64_t IndexDb::add_chunk(std::int64_t doc_id, std::string_view content,
                                const std::optional<vector::Vector>& embedding) {
  auto c = connection();
  must(c->execute("INSERT INTO document_chunks (doc_id, content) VALUES (?1, ?2)", doc_id, content));
  const std::int64_t id = c->last_insert_rowid();
  // Gives up this connection before put_vector_bytes acquires its own, so one call does not need
  // two from the pool at once.
  c.release();
  if (embedding) put_vector_bytes(id, vector::encode_embedding_blob(*embedding));
  return id;
}

std::vector<std::int64_t> IndexDb::add_chunks(std::int64_t doc_id, const std::vector<vector::Vector>& vectors,
                                              bool store_vectors) {
  auto c = connection();
  // Vectors are inserted here through the same connection rather than with put_vector_bytes, whose
  // separate connection would be outside this transaction. A failing insert throws before the
  // commit is reached.
  auto transaction = must(db::Transaction::begin(c.get()));
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    must(c->execute("INSERT INTO document_chunks (doc_id, content) VALUES (?1, ?2)", doc_id,
                    "chunk " + std::to_string(i)));
    ids.push_back(c->last_insert_rowid());
    // With store_vectors false the vectors only set how many chunks are made; their values go
    // unused.
    if (!store_vectors) continue;
    const std::string bytes = vector::encode_embedding_blob(vectors[i]);
    must(c->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", ids.back(),
                    std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  }
  must(transaction.commit());
  return ids;
}

// The length is not checked here, so a test can pass bytes that are not a whole embedding; if the
// insert is refused, this throws.
void IndexDb::put_vector_bytes(std::int64_t chunk_id, const std::string& bytes) {
  auto c = connection();
  const std::vector<std::uint8_t> blob(bytes.begin(), bytes.end());
  must(c->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", chunk_id, blob));
}

void IndexDb::delete_chunk(std::int64_t chunk_id) {
  must(connection()->execute("DELETE FROM document_chunks WHERE id = ?1", chunk_id));
}

// A missing key gives nullopt, while a failed query or a value that cannot be read as text throws.
std::optional<std::string> IndexDb::config(std::string_view key) const {
  auto row = must(connection()->query_one("SELECT value FROM config WHERE key = ?1", key));
  if (!row) return std::nullopt;
  return must(row->text("value"));
}

void IndexDb::set_config(std::string_view key, std::string_view value) {
  must(connection()->execute(
      "INSERT INTO config (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      value));
}

std::vector<IndexDb::CodeRow> IndexDb::codes() const {
  std::vector<CodeRow> out;
  // If pq_index_state has no row with id 1, the subquery yields NULL, the comparison matches
  // nothing and the result is empty.
  constexpr std::string_view kCurrentCodesSql =
      "SELECT chunk_id, codes, cell_id FROM pq_codes\n"
      "         WHERE generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)\n"
      "         ORDER BY chunk_id";
  for (const auto& row : must(connection()->query(kCurrentCodesSql))) {
    out.push_back({must(row.integer("chunk_id")), must(row.bytes("codes")), must(row.optional_integer("cell_id"))});
  }
  return out;
}

std::int64_t IndexDb::count(std::string_view table) const {
  // Table names come from the tests' own literals.
  const std::string sql = "SELECT COUNT(*) AS n FROM " + std::string(table);
  return must(must(connection()->query_one(sql))->integer("n"));
}

// Neither runs migrations nor registers the text functions, unlike IndexDb. With create_if_missing
// off, a wrong path is not turned into a new empty database.
Result<db::DbPool> open_existing_index_db(const std::string& path) {
  quiet_sqlcipher_log();
  KESTRO_TRY_STATUS(db::register_sqlite_vec(build_bin_dir()));
  db::DbPoolOptions options;
  options.connection = test_db_options(path);
  options.connection.create_if_missing = false;
  return db::DbPool::create(options);
}

// Centres are drawn before any vector from the one generator, so for the same seed and cluster
// count a smaller n gives a prefix of a larger one. Vector i belongs to centre i % clusters: with
// 2 clusters, vectors 0, 2 and 4 share centre 0. The cluster count must not be zero unless n is.
std::vector<vector::Vector> clustered_vectors(std::size_t n, std::size_t clusters, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<vector::Vector> centres(clusters, vector::Vector(vector::kEmbeddingDim));
  for (auto& c : centres) {
    for (float& f : c) f = normal(rng);
  }
  std::vector<vector::Vector> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    vector::Vector v = centres[i % clusters];
    // Noise has about a third of the centres' spread: over 384 components a centre is roughly 19.6
    // long and the noise roughly 6.9, so members of a cluster stay close once scaled to length 1.
    for (float& f : v) f += 0.35f * normal(rng);
    float norm = 0.0f;
    for (float f : v) norm += f * f;
    norm = std::sqrt(norm);
    for (float& f : v) f /= norm;
    out.push_back(std::move(v));
  }
  return out;
}

// buffer_ and size_ must stay declared before file_: their initializers would otherwise run after
// open_memstream and overwrite what it stored there.
CapturedStream::CapturedStream() : file_(open_memstream(&buffer_, &size_)) {
  if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
}

CapturedStream::~CapturedStream() {
  // Closing comes first because the stream may still write to the buffer; the buffer then belongs
  // to the caller and needs free.
  std::fclose(file_);
  std::free(buffer_);
}

std::string CapturedStream::text() const {
  // buffer_ and size_ are only up to date after a flush. The returned copy survives later writes,
  // which may move the buffer.
  std::fflush(file_);
  return std::string(buffer_, size_);
}

}  // namespace kestro::testing
