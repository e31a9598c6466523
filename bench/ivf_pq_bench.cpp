// Builds a vault of synthetic clustered unit vectors (384 floats) in a
// temporary database, trains the IVF+PQ index with the real training run,
// and compares, over the same queries:
//   - ours: nearest cells (probes = cells / 8 clamped to 4..64), the code
//     scan of those cells (10 x k candidates) and the exact re-rank of the
//     candidates on their stored vectors, with the index loaded per query
//     as the search does, and with it loaded once;
//   - exact search by sqlite-vec (the fallback of the search);
//   - faiss IndexIVFPQ with the same cells, probes and 16-byte codes, alone
//     and with an exact re-rank of 10 x k candidates (IndexRefineFlat).
// Reports training time, peak memory, p50/p99 latency and recall@10 against
// an exact in-memory ground truth.
//
// Usage: ivf_pq_bench [--n N] [--large] [--queries Q] [--threads T] [--diagnose]
//   --large trains on 1,000,000 vectors instead of 100,000; --diagnose
//   also times the training's parts again on the same vectors and splits the
//   cell scan's time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#ifdef KESTRO_BENCH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <omp.h>
#endif

#include "base/json/record.h"
#include "bench/bench_support.h"
#include "core/vault-engine/index/chunk_vector_store.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/memory_index.h"
#include "core/vault-engine/index/pq.h"
#include "db/embedding_size.h"
#include "db/migrations.h"
#include "db/open_db.h"
#include "db/pool.h"

namespace {

namespace fs = std::filesystem;
using kestro::vector::Vector;
using Clock = std::chrono::steady_clock;

// Vectors lie flat, one after another, so vector i starts at i * kDim. The vault's table is
// declared with kEmbeddingDim instead, so the two constants have to be equal for the inserts and
// searches to fit the column.
constexpr std::size_t kDim = 384;
// Also the divisor of the recall in summarise and the base of the 10 * kTopK = 100 candidates that
// go to the re-rank.
constexpr std::size_t kTopK = 10;

// Unwraps a result or ends the program with exit code 1. The value is moved out and returned by
// value, so a range-for can loop directly over must(...) without the rows dying early.
template <class T>
T must(kestro::Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
  return std::move(*r);
}
void must(kestro::Status s, const char* what) {
  if (!s) {
    fmt::print(stderr, "{}: {}\n", what, s.error().message);
    std::exit(1);
  }
}

// Peak resident memory since the last reset, and the current one, in MiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. atol skips the blanks after the field name and stops
    // before the unit, so "VmRSS:   2048 kB" gives 2048, which rss_mib turns into 2.0.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  // A field that is absent, or a file that can't be opened, reads as 0.
  return 0;
}
// Writing 5 to clear_refs makes the kernel lower VmHWM to the present resident size. The temporary
// stream is flushed and closed at the end of the statement, so the reset has happened when the
// function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() { return status_kib("VmHWM:") / 1024.0; }
double rss_mib() { return status_kib("VmRSS:") / 1024.0; }

// Vectors around `centres`, normalised; the spread makes neighbours cross
// cluster borders, as sentence embeddings do.
std::vector<float> make_vectors(const std::vector<float>& centres, std::size_t clusters, std::size_t n,
                                std::uint32_t seed) {
  // The seed fixes the whole sequence of cluster picks and noise, so runs built with the same
  // standard library and the same n measure the same vectors.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  std::vector<float> out(n * kDim);
  for (std::size_t i = 0; i < n; ++i) {
    const float* c = centres.data() + pick(rng) * kDim;
    float* v = out.data() + i * kDim;
    float norm = 0.0f;
    for (std::size_t t = 0; t < kDim; ++t) {
      // The noise adds to a centre whose components have variance 1, so each component has
      // variance 1 + 0.36. Over 384 components the length before normalising is about sqrt(384 *
      // 1.36), or 22.9, and the division below brings it to 1.
      v[t] = c[t] + 0.6f * normal(rng);
      norm += v[t] * v[t];
    }
    norm = std::sqrt(norm);
    for (std::size_t t = 0; t < kDim; ++t) v[t] /= norm;
  }
  return out;
}

// Squared distance without the root: the root would not change the order, and only the order is
// used.
float l2(const float* a, const float* b) {
  float s = 0.0f;
  for (std::size_t t = 0; t < kDim; ++t) {
    const float d = a[t] - b[t];
    s += d * d;
  }
  return s;
}

// The ids of the kTopK nearest base vectors for each query, found by comparing with every vector.
// Needs n to be at least kTopK, since that many entries are sorted and read.
std::vector<std::vector<std::int64_t>> ground_truth(const std::vector<float>& base, std::size_t n,
                                                    const std::vector<float>& queries, std::size_t q) {
  std::vector<std::vector<std::int64_t>> out(q);
  // One buffer serves all queries, because each query overwrites all n entries before sorting.
  std::vector<std::pair<float, std::int64_t>> scored(n);
  for (std::size_t i = 0; i < q; ++i) {
    // Row j gets the id j + 1, the same numbering the chunks receive when they are stored. Pairs
    // compare by distance first and id second, so equal distances go to the lower id.
    for (std::size_t j = 0; j < n; ++j) scored[j] = {l2(queries.data() + i * kDim, base.data() + j * kDim), j + 1};
    std::partial_sort(scored.begin(), scored.begin() + kTopK, scored.end());
    for (std::size_t r = 0; r < kTopK; ++r) out[i].push_back(scored[r].second);
  }
  return out;
}

// One line of the final table. Times are in milliseconds except train_s, memory is in MiB, and -1
// marks a figure that was not measured for the method and prints as a dash.
struct Row {
  std::string name;
  double recall = 0, p50 = 0, p99 = 0, train_s = -1, peak = -1, added = -1;
};

// Needs at least one query, and in found one list for each list in truth. The times are taken by
// value because they are sorted here, while the caller's stay in query order.
Row summarise(std::string name, std::vector<double> ms, const std::vector<std::vector<std::int64_t>>& found,
              const std::vector<std::vector<std::int64_t>>& truth) {
  Row row;
  row.name = std::move(name);
  double hits = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const std::set<std::int64_t> want(truth[i].begin(), truth[i].end());
    for (const auto id : found[i]) hits += want.count(id);
  }
  // The divisor is fixed at kTopK per query, so a method that returns fewer ids loses recall for
  // the missing ones. With 200 queries it is 2000, and 1900 hits give 0.950.
  row.recall = hits / static_cast<double>(truth.size() * kTopK);
  std::sort(ms.begin(), ms.end());
  row.p50 = ms[ms.size() / 2];
  // With 200 queries the index is 200 * 99 / 100 = 198, the second slowest query, and p50 is entry
  // 100.
  row.p99 = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
  return row;
}

// Ends inside an open IN list: the user of this text appends the placeholders and the closing
// bracket. rerank and the plan printed in main share it, so the plan shown belongs to the
// statement being timed.
constexpr std::string_view kRerankHead =
    "SELECT c.id, c.content, v.embedding\n"
    "         FROM document_chunks c\n"
    "         JOIN vec_embeddings v ON v.document_chunk_id = c.id\n"
    "         JOIN documents d ON c.doc_id = d.id\n"
    "         WHERE d.is_deleted = FALSE AND c.id IN (";

// The exact re-rank of the search: stored vectors of the candidates, sorted
// by their exact distance.
std::vector<std::int64_t> rerank(const kestro::db::DbPool& pool, const std::vector<kestro::pq::PqScore>& cands,
                                 const float* query) {
  // Without candidates there is nothing to look up, so no connection is taken.
  if (cands.empty()) return {};
  std::string sql(kRerankHead);
  // One placeholder per candidate: three candidates give "?,?,?". Values are bound from position
  // 1, as SQLite counts parameters.
  for (std::size_t i = 0; i < cands.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  auto c = must(pool.acquire(), "acquire");
  auto st = must(c->prepare(sql), "prepare rerank");
  for (std::size_t i = 0; i < cands.size(); ++i) must(st.bind(static_cast<int>(i + 1), cands[i].chunk_id), "bind");
  std::vector<std::pair<float, std::int64_t>> scored;
  for (const auto& r : must(st.all(), "rerank")) {
    const auto blob = must(r.bytes("embedding"), "embedding");
    const Vector v = kestro::vector::decode_embedding_blob(blob);
    scored.emplace_back(kestro::vector::squared_l2_prefix(std::span<const float>(query, kDim), v),
                        must(r.integer("id"), "id"));
  }
  // The IN list sets no order on the rows, so the ranking comes from this sort alone. Equal
  // distances keep the order in which the rows arrived.
  std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::int64_t> out;
  // The query drops chunks of deleted documents, so there may be fewer rows than candidates and
  // fewer than kTopK results.
  for (std::size_t i = 0; i < std::min(kTopK, scored.size()); ++i) out.push_back(scored[i].second);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenBLAS reads its thread count when it loads: start again with it set.
  if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) {
    // The variable also ends the loop: the restarted program finds it set and goes on. A value set
    // by the user beforehand is kept, and then no restart takes place.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
    // Replaces the process with the same program and arguments, so nothing below runs in the first
    // one unless the call fails.
    execv("/proc/self/exe", argv);
  }
  std::size_t n = 100000, queries = 200, threads = 1;
  bool diagnose = false;
  // Later options override earlier ones, so "--large --n 5000" runs with 5000. Unknown options,
  // and a last option lacking its value, are passed over; a value that is not a number makes stoul
  // throw.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--large")
      n = 1000000;
    else if (a == "--n" && i + 1 < argc)
      n = std::stoul(argv[++i]);
    else if (a == "--queries" && i + 1 < argc)
      queries = std::stoul(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      threads = std::stoul(argv[++i]);
    else if (a == "--diagnose")
      diagnose = true;
  }
  // About 100 vectors per cluster: n = 100000 gives 1000 clusters, and n = 500 would give 5 but is
  // raised to 10.
  const std::size_t clusters = std::max<std::size_t>(10, n / 100);
  fmt::print("vectors {}, clusters {}, queries {}, k-means threads {}\n", n, clusters, queries, threads);

  std::vector<float> centres(clusters * kDim);
  {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& f : centres) f = normal(rng);
  }
  const std::vector<float> base = make_vectors(centres, clusters, n, 2);
  // Same centres as the base but another seed: queries fall in the same clusters as the stored
  // vectors without being copies of them.
  const std::vector<float> qs = make_vectors(centres, clusters, queries, 3);
  const auto truth = ground_truth(base, n, qs, queries);

  // The vault.
  char tmpl[] = "/tmp/ivf_pq_bench.XXXXXX";
  // mkdtemp writes the final name over the X characters, which is why tmpl is an array and not a
  // pointer to a literal.
  const fs::path dir = mkdtemp(tmpl);
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  must(kestro::db::register_sqlite_vec(exe_dir), "sqlite-vec");
  kestro::db::DbPoolOptions po;
  po.connection.path = dir / "bench.db";
  po.connection.page_cache_kib = kestro::db::kVaultPageCacheKib;
  auto pool = must(kestro::db::DbPool::create(po), "pool");
  {
    auto c = must(pool.acquire(), "acquire");
    must(kestro::db::run_schema_migrations(c.get()), "migrations");
    must(c->execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS vec_embeddings USING vec0("
                          "document_chunk_id INTEGER PRIMARY KEY, embedding FLOAT[" +
                          std::to_string(kestro::db::kEmbeddingDim) + "])"),
         "vec table");
    // The chunks below all name doc_id 1, so this must be the first document in the new database.
    // The re-rank joins on it.
    must(c->execute("INSERT INTO documents (source_path, filename) VALUES ('b', 'b')"), "doc");
    // Row i becomes chunk i + 1 in both tables. ground_truth counts the same way, and recall would
    // be meaningless if either side changed alone.
    kestro::bench::write_in_transactions(c.get(), n, kestro::db::kVaultPageCacheKib, [&](std::size_t i) {
      must(c->execute("INSERT INTO document_chunks (id, doc_id, content) VALUES (?1, 1, ?2)",
                      static_cast<std::int64_t>(i + 1), fmt::format("chunk {}", i)),
           "chunk");
      must(kestro::vault_index::store_chunk_vector(c.get(), static_cast<std::int64_t>(i + 1),
                                                   std::span<const float>(base.data() + i * kDim, kDim)),
           "vector");
    });
  }
  std::vector<Row> rows;

  // Ours: the training run.
  kestro::ivf::TrainingOptions to;
  // Keeps the threshold from exceeding the number of stored vectors, so that a small --n is not
  // held back by the normal limit.
  to.threshold = static_cast<std::int64_t>(std::min<std::size_t>(n, kestro::ivf::kTrainThreshold));
  to.threads = threads;
  // Taken when the vectors and the ground truth are already in memory, so the difference from the
  // peak shows what training adds. The peak is reset after this and read right after training,
  // before other work can raise it.
  const double rss_before = rss_mib();
  reset_peak();
  auto t0 = Clock::now();
  const auto outcome = kestro::ivf::run_ivf_training(pool, to);
  const double train_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double our_peak = peak_mib();
  if (outcome != kestro::ivf::TrainingOutcome::kTrained) {
    fmt::print(stderr, "training did not run\n");
    return 1;
  }

  if (diagnose) {
    // Where the training time goes, on the same vectors in memory.
    const kestro::pq::RowMatrix m{base.data(), n, kDim, kDim};
    const kestro::pq::KMeansControl control{threads, nullptr};
    auto s = Clock::now();
    const auto coarse = must(
        kestro::pq::lloyd_kmeans(m, kestro::pq::strided_start_rows(m, kestro::ivf::cell_count_for(n)), 20, control),
        "coarse");
    const double coarse_s = std::chrono::duration<double>(Clock::now() - s).count();
    s = Clock::now();
    const auto book = must(kestro::pq::train_pq_codebook(m, 20, control), "codebook");
    const double book_s = std::chrono::duration<double>(Clock::now() - s).count();
    s = Clock::now();
    const auto encoder = must(kestro::pq::PqEncoder::create(book), "encoder");
    const kestro::pq::PackedCentroids packed(coarse, kDim);
    std::size_t sink = 0;
    // Encodes each vector and finds its nearest cell. Summing the results, and printing sink % 2
    // below, gives the loop a visible effect, so the compiler can't drop it.
    for (std::size_t i = 0; i < n; ++i) sink += encoder.encode(m.row(i))[0] + packed.nearest(m.row(i));
    const double encode_s = std::chrono::duration<double>(Clock::now() - s).count();
    fmt::print("training parts: coarse k-means {:.1f} s, codebook {:.1f} s, codes and cells {:.1f} s ({})\n", coarse_s,
               book_s, encode_s, sink % 2);
  }

  // Dereferenced without a check because a run that did not train has already returned. Neither is
  // const, as the per-query round below loads them again.
  auto centroids = *kestro::ivf::load_ivf_centroids(pool);
  auto codebook = *kestro::pq::load_pq_codebook(pool);
  const std::size_t cells = centroids.size();
  // For example 400 cells give 50 probes, 20 cells give 2 raised to 4, and 1000 cells give 125 cut
  // to 64.
  const std::size_t probes = std::clamp<std::size_t>(cells / 8, 4, 64);
  fmt::print("cells {}, probes {}, candidates {}\n", cells, probes, 10 * kTopK);
  {
    auto c = must(pool.acquire(), "acquire");
    const std::string plan_sql = "EXPLAIN QUERY PLAN " + std::string(kRerankHead) + "?,?)";
    for (const auto& r : must(c->query(plan_sql, std::int64_t{1}, std::int64_t{2}), "plan")) {
      fmt::print("re-rank plan: {}\n", must(r.text("detail"), "detail"));
    }
    for (const auto& r : must(c->query("EXPLAIN QUERY PLAN SELECT chunk_id, codes FROM pq_codes WHERE cell_id IN (?,?)",
                                       std::int64_t{1}, std::int64_t{2}),
                              "plan")) {
      fmt::print("cell scan plan: {}\n", must(r.text("detail"), "detail"));
    }
  }

  // The per-query round goes first. The second round uses the centroids and codebook left by its
  // last load, which hold the same index.
  for (const bool load_each : {true, false}) {
    double scan_ms = 0, rerank_ms = 0;
    std::vector<double> ms;
    std::vector<std::vector<std::int64_t>> found;
    for (std::size_t i = 0; i < queries; ++i) {
      const float* q = qs.data() + i * kDim;
      const auto s = Clock::now();
      // Inside the total time but before s1, so the cost of loading shows in p50 and p99 and not
      // in the mean scan time. The same holds for nearest_cells.
      if (load_each) {
        centroids = *kestro::ivf::load_ivf_centroids(pool);
        codebook = *kestro::pq::load_pq_codebook(pool);
      }
      const auto probe = kestro::ivf::nearest_cells(centroids, std::span<const float>(q, kDim), probes);
      const auto s1 = Clock::now();
      const auto cands = must(kestro::pq::scan_pq_codes(pool, std::span<const std::int64_t>(probe),
                                                        std::span<const float>(q, kDim), codebook, 10 * kTopK),
                              "scan");
      const auto s2 = Clock::now();
      found.push_back(rerank(pool, cands, q));
      scan_ms += std::chrono::duration<double, std::milli>(s2 - s1).count();
      rerank_ms += std::chrono::duration<double, std::milli>(Clock::now() - s2).count();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    fmt::print("{}: mean code scan {:.2f} ms, mean exact re-rank {:.2f} ms\n",
               load_each ? "loaded per query" : "loaded once", scan_ms / static_cast<double>(queries),
               rerank_ms / static_cast<double>(queries));
    Row r =
        summarise(load_each ? "ours IVF+PQ+rerank (index loaded per query)" : "ours IVF+PQ+rerank (index loaded once)",
                  ms, found, truth);
    // Training ran once for both rounds, so its figures go on the first row only.
    if (load_each) {
      r.train_s = train_s;
      r.peak = our_peak;
      r.added = our_peak - rss_before;
    }
    rows.push_back(r);
  }

  // The vector search as the program runs it: the index held in memory
  // (read by the first search after a start or a change) and the exact
  // re-rank of the candidates.
  double cold_ms = 0, index_mib = 0;
  std::size_t index_codes = 0;
  {
    const double before = rss_mib();
    // This has to be the first vector search of the process, or the time would not include reading
    // the index. Its hits are dropped.
    const auto s = Clock::now();
    (void)kestro::search::vector_chunk_search_blocking(pool, Vector(qs.begin(), qs.begin() + kDim), kTopK);
    cold_ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
    {
      auto c = must(pool.acquire(), "acquire");
      // Declared after the connection and before the held index, so at the end of the block the
      // index handle goes first, then the transaction, then the connection.
      auto read = must(kestro::db::Transaction::begin(c.get()), "begin");
      const auto held = must(kestro::vault_index::current_memory_index(c.get()), "index");
      index_mib = static_cast<double>(held->memory_bytes()) / (1024.0 * 1024.0);
      index_codes = held->code_count();
    }
    fmt::print(
        "first search after start (reads the index): {:.1f} ms; index in memory {:.1f} MiB for {} codes "
        "({:.1f} bytes a code), resident memory +{:.0f} MiB\n",
        cold_ms, index_mib, index_codes, index_mib * 1024.0 * 1024.0 / static_cast<double>(index_codes),
        rss_mib() - before);
    std::vector<double> ms;
    std::vector<std::vector<std::int64_t>> found;
    // Each search reports here which tier answered, and the last query's value picks the row's
    // name below. Starting from kExact means the row claims the cells tier only if a search
    // reported it.
    kestro::search::VectorTier tier = kestro::search::VectorTier::kExact;
    for (std::size_t i = 0; i < queries; ++i) {
      // Copied before the clock starts, so the copy is not part of the latency.
      const Vector q(qs.begin() + i * kDim, qs.begin() + (i + 1) * kDim);
      const auto t = Clock::now();
      const auto hits = kestro::search::vector_chunk_search_blocking(pool, q, kTopK, &tier);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::vector<std::int64_t> ids;
      for (const auto& h : hits) ids.push_back(h.id);
      found.push_back(std::move(ids));
    }
    rows.push_back(summarise(tier == kestro::search::VectorTier::kCells ? "ours vector search (index in memory)"
                                                                        : "ours vector search (NOT the cells tier)",
                             ms, found, truth));
  }

  if (diagnose) {
    // Where the cell scan's time goes: the index alone, the rows read in
    // SQLite, and the full scan with its rows handed out and scored.
    double index_ms = 0, rows_ms = 0, scan_ms = 0, point_ms = 0;
    for (std::size_t i = 0; i < queries; ++i) {
      const float* q = qs.data() + i * kDim;
      const auto probe = kestro::ivf::nearest_cells(centroids, std::span<const float>(q, kDim), probes);
      std::string in = "(";
      // Builds the bracketed list for the two counting queries: three probed cells give "(?,?,?)".
      for (std::size_t j = 0; j < probe.size(); ++j) in += j ? ",?" : "?";
      in += ")";
      auto c = must(pool.acquire(), "acquire");
      // Prepares, binds and reads all rows, so each time includes compiling the statement.
      auto timed_query = [&](const std::string& sql) {
        auto st = must(c->prepare(sql), "prepare");
        for (std::size_t j = 0; j < probe.size(); ++j) must(st.bind(static_cast<int>(j + 1), probe[j]), "bind");
        must(st.all(), "query");
      };
      auto s0 = Clock::now();
      timed_query("SELECT COUNT(*) AS n FROM pq_codes WHERE cell_id IN " + in);
      auto s1 = Clock::now();
      // The count above needs only cell_id, while this sum also needs the codes column. The gap
      // between the two times is the cost of reaching the codes.
      timed_query("SELECT SUM(length(codes)) AS n FROM pq_codes WHERE cell_id IN " + in);
      auto s2 = Clock::now();
      // Lets go of the connection before the scan, which is given the pool and not this
      // connection.
      c.release();
      const auto cands = must(kestro::pq::scan_pq_codes(pool, std::span<const std::int64_t>(probe),
                                                        std::span<const float>(q, kDim), codebook, 10 * kTopK),
                              "scan");
      auto s3 = Clock::now();
      {
        // The candidates' stored vectors read one by one from the vector
        // table, without the re-rank's join.
        auto vc = must(pool.acquire(), "acquire");
        for (const auto& cand : cands) {
          must(vc->query_one("SELECT embedding FROM vec_embeddings WHERE document_chunk_id = ?1", cand.chunk_id),
               "point read");
        }
      }
      // Read first, because its interval runs from s3 until now; the others lie between stored
      // time points.
      point_ms += std::chrono::duration<double, std::milli>(Clock::now() - s3).count();
      index_ms += std::chrono::duration<double, std::milli>(s1 - s0).count();
      rows_ms += std::chrono::duration<double, std::milli>(s2 - s1).count();
      scan_ms += std::chrono::duration<double, std::milli>(s3 - s2).count();
    }
    const double qn = static_cast<double>(queries);
    fmt::print("cell scan parts: index only {:.2f} ms, rows read in SQLite {:.2f} ms, scan {:.2f} ms\n", index_ms / qn,
               rows_ms / qn, scan_ms / qn);
    fmt::print("candidate vectors read by primary key: {:.2f} ms\n", point_ms / qn);
  }

  // Exact search in sqlite-vec.
  {
    std::vector<double> ms;
    std::vector<std::vector<std::int64_t>> found;
    for (std::size_t i = 0; i < queries; ++i) {
      const std::vector<float> q(qs.begin() + i * kDim, qs.begin() + (i + 1) * kDim);
      const auto s = Clock::now();
      auto c = must(pool.acquire(), "acquire");
      // A nearest-neighbour query of the vec0 table: MATCH takes the vector as JSON text and k
      // limits the rows. Taking a connection, writing the JSON and collecting the ids all count
      // towards the latency.
      const auto result = must(c->query("SELECT document_chunk_id, distance FROM vec_embeddings "
                                        "WHERE embedding MATCH ?1 AND k = ?2",
                                        kestro::json::write(q), static_cast<std::int64_t>(kTopK)),
                               "vec0");
      std::vector<std::int64_t> ids;
      for (const auto& r : result) ids.push_back(must(r.integer("document_chunk_id"), "id"));
      found.push_back(std::move(ids));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    rows.push_back(summarise("exact brute force (sqlite-vec)", ms, found, truth));
  }

#ifdef KESTRO_BENCH_FAISS
  // Replaces the single OpenMP thread set at the restart, so faiss trains with the same thread
  // count as our run.
  omp_set_num_threads(static_cast<int>(threads));
  {
    const double before = rss_mib();
    reset_peak();
    faiss::IndexFlatL2 quantizer(kDim);
    // 16 sub-quantizers of 8 bits make 16 bytes a code, each byte covering 384 / 16 = 24 floats.
    // The index keeps a pointer to the quantizer, and the refined index one to this index, so they
    // must be declared in this order.
    faiss::IndexIVFPQ index(&quantizer, kDim, cells, 16, 8);
    // The same count that --diagnose passes to our two k-means steps, set for the coarse cells
    // here and for the codebook below.
    index.cp.niter = 20;
    index.pq.cp.niter = 20;
    faiss::IndexRefineFlat refined(&index);
    // Fetches 10 x kTopK = 100 candidates from the inner index before the exact pass, as many as
    // our scan hands to rerank.
    refined.k_factor = 10;
    t0 = Clock::now();
    // Training and adding through the wrapper also fill the inner index, so it can be searched
    // alone below. The wrapper keeps the full vectors too: 100000 * 384 * 4 bytes, about 146 MiB
    // of the peak.
    refined.train(static_cast<faiss::Index::idx_t>(n), base.data());
    refined.add(static_cast<faiss::Index::idx_t>(n), base.data());
    const double faiss_train = std::chrono::duration<double>(Clock::now() - t0).count();
    const double faiss_peak = peak_mib();
    // Set on the inner index, which the refined search goes through as well, so both rows use the
    // same number of cells.
    index.nprobe = probes;
    for (const bool refine : {false, true}) {
      std::vector<double> ms;
      std::vector<std::vector<std::int64_t>> found;
      for (std::size_t i = 0; i < queries; ++i) {
        std::vector<float> d(kTopK);
        std::vector<faiss::Index::idx_t> ids(kTopK);
        const auto s = Clock::now();
        if (refine) {
          refined.search(1, qs.data() + i * kDim, kTopK, d.data(), ids.data());
        } else {
          index.search(1, qs.data() + i * kDim, kTopK, d.data(), ids.data());
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        std::vector<std::int64_t> one;
        // faiss numbers vectors from 0 in the order added, and chunk ids start at 1. It fills
        // missing results with -1, which becomes 0 here and matches no chunk.
        for (auto id : ids) one.push_back(id + 1);
        found.push_back(std::move(one));
      }
      Row r = summarise(refine ? "faiss IndexIVFPQ + exact rerank (IndexRefineFlat x10)" : "faiss IndexIVFPQ", ms,
                        found, truth);
      if (!refine) {
        r.train_s = faiss_train;
        r.peak = faiss_peak;
        r.added = faiss_peak - before;
      }
      rows.push_back(r);
    }
  }
#endif

  // Every row beside the peer it is measured against: faiss with its exact
  // re-rank when faiss is there.
  double peer = 0;
  for (const auto& r : rows) {
    // Found by the start of its name, so this text must change together with the name given to
    // summarise. Without faiss, peer stays 0 and the ratio column shows dashes.
    if (r.name.rfind("faiss IndexIVFPQ + exact", 0) == 0) peer = r.p50;
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string one, five;
    load >> one >> five;
    fmt::print("\nmachine load (1 min, 5 min): {} {}; {} cores\n", one, five, std::thread::hardware_concurrency());
  }
  fmt::print(
      "\n| method | recall@10 | p50 ms | p99 ms | p50 / faiss+rerank | train+encode s | peak RSS MiB (added) |\n");
  fmt::print("|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    // The ratio is this row's median over the peer's: 3.0 ms against 2.0 ms prints 1.5x, so values
    // below 1 are faster than faiss with its re-rank.
    fmt::print("| {} | {:.3f} | {:.2f} | {:.2f} | {} | {} | {} |\n", r.name, r.recall, r.p50, r.p99,
               peer > 0 ? fmt::format("{:.1f}x", r.p50 / peer) : "-",
               r.train_s < 0 ? "-" : fmt::format("{:.1f}", r.train_s),
               r.peak < 0 ? "-" : fmt::format("{:.0f} ({:.0f})", r.peak, r.added));
  }
  // Written apart from the rows because it is a single time, with no recall or percentiles. The
  // index size goes in the memory column.
  fmt::print("| first search after start (index read) | - | {:.1f} | - | - | - | index {:.1f} MiB |\n", cold_ms,
             index_mib);
  // Closed before the directory is removed, so that the database files are no longer in use when
  // they are deleted.
  pool.close();
  fs::remove_all(dir);
  return 0;
}
