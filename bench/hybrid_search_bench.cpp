// Builds a vault of synthetic chunks in a temporary encrypted database and
// times the hybrid chunk search on it, for each vault size:
//   - the vector half and the whole hybrid search (both halves at once on
//     the runtime, then the fusion the query pipeline asks for: 10 from each,
//     5 fused at 0.03) with the exact search of sqlite-vec, before any index
//     exists, and again once the inverted-file index is trained;
//   - recall@10 of the vector half against an exact in-memory ground truth;
//   - the full-text half alone for a rare, a common and a very common term.
// Chunk vectors are clustered unit vectors of 384 floats; chunk texts are
// 30 words drawn from 2,000 made-up words, with "zephyr" in 5 chunks,
// "harbour" in 1 % and "report" in half of them.
//
// Usage: hybrid_search_bench [--sizes 10000,100000] [--large] [--queries Q]
//                            [--threads T] [--plain] [--cache-mib M]
//                            [--cache-sweep M1,M2,...] [--sweep-only] [--reuse-vault DIR]
//   --large adds a vault of 1,000,000 chunks; --plain leaves the database
//   unencrypted; --threads is for the k-means of the training run;
//   --cache-mib sets each connection's page cache (the vault's default
//   otherwise); --cache-sweep times both halves again with each page cache
//   size, on new connections (with --sweep-only, after the training and
//   nothing else); --reuse-vault keeps each written vault in DIR
//   (by size and encryption; the chunks are the same on every run) and
//   starts from that copy the next time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/runtime.h"
#include "bench/bench_support.h"
#include "core/vault-engine/index/chunk_vector_store.h"
#include "core/vault-engine/index/fulltext_rank.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/memory_index.h"
#include "core/vault-engine/index/pq.h"
#include "db/embedding_size.h"
#include "db/migrations.h"
#include "db/open_db.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace {

namespace fs = std::filesystem;
using kestro::vector::Vector;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kDim = 384;
constexpr std::int32_t kTopK = 10;
constexpr std::size_t kRareChunks = 5;
using kestro::bench::kVocabulary;
using kestro::bench::kWordsPerChunk;
constexpr std::string_view kRare = kestro::bench::kTestTerms.rare;
constexpr std::string_view kCommon = kestro::bench::kTestTerms.common;
constexpr std::string_view kVeryCommon = kestro::bench::kTestTerms.very_common;

using kestro::bench::ms_since;
using kestro::bench::must;
using kestro::bench::percentiles;
using Timing = kestro::bench::Percentiles;

double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Unit vectors around random centres; the spread lets neighbours cross
// cluster borders, as sentence embeddings do.
std::vector<Vector> clustered(const std::vector<Vector>& centres, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<Vector> out(n, Vector(kDim));
  for (auto& v : out) {
    const Vector& c = centres[pick(rng)];
    float norm = 0.0f;
    for (std::size_t t = 0; t < kDim; ++t) {
      v[t] = c[t] + 0.6f * normal(rng);
      norm += v[t] * v[t];
    }
    norm = std::sqrt(norm);
    for (float& f : v) f /= norm;
  }
  return out;
}

std::vector<std::string> make_texts(std::size_t n, std::mt19937& rng, const std::vector<std::string>& words) {
  auto texts = kestro::bench::chunk_texts(n, rng, words, kWordsPerChunk, kestro::bench::kTestTerms);
  for (std::size_t i = 0; i < kRareChunks; ++i) texts[(i * 7919) % n] += fmt::format(" {}", kRare);
  return texts;
}

float squared(const Vector& a, const Vector& b) {
  float s = 0.0f;
  for (std::size_t t = 0; t < kDim; ++t) {
    const float d = a[t] - b[t];
    s += d * d;
  }
  return s;
}

// Chunk ids (1-based positions) of the 10 nearest stored vectors.
std::vector<std::int64_t> nearest(const std::vector<Vector>& base, const Vector& q) {
  std::vector<std::pair<float, std::int64_t>> scored(base.size());
  for (std::size_t j = 0; j < base.size(); ++j) scored[j] = {squared(q, base[j]), static_cast<std::int64_t>(j + 1)};
  std::partial_sort(scored.begin(), scored.begin() + kTopK, scored.end());
  std::vector<std::int64_t> ids;
  for (std::int32_t r = 0; r < kTopK; ++r) ids.push_back(scored[static_cast<std::size_t>(r)].second);
  return ids;
}

double recall_at_10(const std::vector<kestro::search::ChunkHits>& found,
                    const std::vector<std::vector<std::int64_t>>& truth) {
  double hits = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const std::set<std::int64_t> want(truth[i].begin(), truth[i].end());
    for (const auto& h : found[i]) hits += static_cast<double>(want.count(h.id));
  }
  return hits / static_cast<double>(truth.size() * static_cast<std::size_t>(kTopK));
}

struct Query {
  Vector embedding;
  std::string text;
};

struct Line {
  std::string what;
  Timing t;
  std::string note;
};

// The vector half alone, then the whole hybrid search as the query pipeline
// runs it.
// Gives the vector half's times; with `exact`, the trained half's line shows
// its ratio to the exact search's.
Timing time_searches(kestro::Runtime& runtime, const kestro::db::DbPool& pool, const std::vector<Query>& queries,
                     const std::vector<std::vector<std::int64_t>>& truth, const std::string& label,
                     std::vector<Line>& lines, const Timing* exact = nullptr) {
  std::vector<double> ms;
  std::vector<kestro::search::ChunkHits> found;
  kestro::search::VectorTier tier = kestro::search::VectorTier::kExact;
  for (const auto& q : queries) {
    const auto s = SteadyClock::now();
    found.push_back(kestro::search::vector_chunk_search_blocking(pool, q.embedding, kTopK, &tier));
    ms.push_back(ms_since(s));
  }
  const char* tier_name = tier == kestro::search::VectorTier::kCells   ? "cells"
                          : tier == kestro::search::VectorTier::kCodes ? "codes"
                                                                       : "exact";
  const Timing vector_half = percentiles(ms);
  lines.push_back({"vector half, " + label, vector_half,
                   fmt::format("recall@10 {:.3f} (tier: {}){}", recall_at_10(found, truth), tier_name,
                               exact ? fmt::format("; p50 / exact sqlite-vec = {:.3f}", vector_half.p50 / exact->p50)
                                     : std::string())});

  ms.clear();
  for (const auto& q : queries) {
    const auto s = SteadyClock::now();
    (void)kestro::search::fulltext_chunk_search_blocking(pool, q.text, kTopK);
    ms.push_back(ms_since(s));
  }
  const Timing text_half = percentiles(ms);
  lines.push_back({"full-text half (the queries' texts), " + label, text_half, ""});

  ms.clear();
  std::size_t fused_total = 0, text_total = 0;
  for (const auto& q : queries) {
    const auto s = SteadyClock::now();
    std::promise<kestro::search::HybridHits> done;
    kestro::search::hybrid_chunk_search(runtime, pool, q.embedding, kTopK, q.text, kTopK,
                                        [&done](kestro::search::HybridHits h) { done.set_value(std::move(h)); });
    auto result = done.get_future().get();
    const kestro::search::ChunkHits text_hits = result.fulltext ? *result.fulltext : kestro::search::ChunkHits{};
    const auto fused = kestro::search::fuse_ranked_lists(result.vector_hits, text_hits, 5, 0.03);
    ms.push_back(ms_since(s));
    fused_total += fused.size();
    text_total += text_hits.size();
  }
  const Timing hybrid = percentiles(ms);
  // The bound: 1.2 times the slower half, plus 2 ms.
  const double bound = 1.2 * std::max(vector_half.p50, text_half.p50) + 2.0;
  lines.push_back(
      {"hybrid (10 + 10, fused to 5 at 0.03), " + label, hybrid,
       fmt::format("mean full-text hits {:.1f}, mean fused {:.2f}; p50 / (1.2 x slower half + 2 ms) "
                   "= {:.2f}",
                   static_cast<double>(text_total) / static_cast<double>(queries.size()),
                   static_cast<double>(fused_total) / static_cast<double>(queries.size()), hybrid.p50 / bound)});
  return vector_half;
}

// Where the time of the trained vector half goes: the check that the index
// held in memory is current, the cell scan over it and the exact re-rank.
void time_parts(const kestro::db::DbPool& pool, const std::vector<Query>& queries, std::vector<Line>& lines) {
  std::vector<double> held_ms, scan, rerank;
  for (const auto& q : queries) {
    auto s = SteadyClock::now();
    auto c = must(pool.acquire(), "acquire");
    auto read = must(kestro::db::Transaction::begin(c.get()), "begin");
    const auto index = must(kestro::vault_index::current_memory_index(c.get()), "index");
    held_ms.push_back(ms_since(s));
    s = SteadyClock::now();
    const auto& centroids = *index->centroids();
    const auto probe = index->nearest_cells(q.embedding, kestro::search::probe_count(centroids.size()));
    const auto candidates = must(index->scan(kestro::pq::CodeSelection{std::span<const std::int64_t>(probe), true},
                                             q.embedding, 10 * static_cast<std::size_t>(kTopK)),
                                 "scan");
    scan.push_back(ms_since(s));
    must(read.commit(), "end read");
    c.release();
    s = SteadyClock::now();
    (void)kestro::search::rerank_chunk_candidates_blocking(pool, candidates, q.embedding, kTopK);
    rerank.push_back(ms_since(s));
  }
  lines.push_back({"  part: index in memory (current?)", percentiles(held_ms), ""});
  lines.push_back({"  part: nearest cells + code scan", percentiles(scan), ""});
  lines.push_back({"  part: exact re-rank of 100", percentiles(rerank), ""});
}

void print_plans(const kestro::db::DbPool& pool) {
  auto c = must(pool.acquire(), "acquire");
  const std::vector<std::pair<const char*, std::string>> statements = {
      {"cell-less codes", "SELECT chunk_id, codes FROM pq_codes WHERE cell_id IS NULL LIMIT 2000000"},
  };
  for (const auto& [name, sql] : statements) {
    auto statement = must(c->prepare("EXPLAIN QUERY PLAN " + sql), "plan");
    for (int i = 1; i <= statement.parameter_count(); ++i) must(statement.bind(i, i), "bind");
    for (const auto& r : must(statement.all(), "plan")) {
      fmt::print("{} plan: {}\n", name, must(r.text("detail"), "detail"));
    }
  }
}

// The full-text statement as the search ran it before ranking inside the
// full-text index first: the reference for the hits and the time.
constexpr std::string_view kJoinThenRankSql =
    "SELECT c.id, c.content FROM fts_chunks f JOIN document_chunks c ON f.rowid = c.id "
    "JOIN documents d ON c.doc_id = d.id WHERE fts_chunks MATCH ?1 AND d.is_deleted = FALSE "
    "ORDER BY bm25(fts_chunks) LIMIT ?2";

void time_fulltext(const kestro::db::DbPool& pool, std::size_t rounds, std::vector<Line>& lines) {
  for (const std::string_view term : {kRare, kCommon, kVeryCommon}) {
    for (const std::int32_t limit : {10, 20}) {
      std::vector<double> ms, reference_ms;
      std::vector<std::int64_t> got, want;
      for (std::size_t i = 0; i < rounds; ++i) {
        auto s = SteadyClock::now();
        const auto hits = must(kestro::search::fulltext_chunk_search_blocking(pool, term, limit), "full-text");
        ms.push_back(ms_since(s));
        s = SteadyClock::now();
        auto c = must(pool.acquire(), "acquire");
        const auto rows = must(c->query(kJoinThenRankSql, term, limit), "reference");
        reference_ms.push_back(ms_since(s));
        got.clear();
        want.clear();
        for (const auto& h : hits) got.push_back(h.id);
        for (const auto& r : rows) want.push_back(must(r.integer("id"), "id"));
      }
      const Timing t = percentiles(ms);
      const Timing r = percentiles(reference_ms);
      lines.push_back(
          {fmt::format("full-text \"{}\" limit {}", term, limit), t,
           fmt::format("{} hits, {} the join-then-rank statement's ({:.2f} ms, ratio {:.2f})", got.size(),
                       got == want ? "same ids in the same order as" : "DIFFERENT from", r.p50, t.p50 / r.p50)});
    }
  }
}

// The trained vector half and the full-text half again on new connections
// with a page cache of `mib` MiB. The first search of each half fills the
// cache and is not timed; the chunk lengths and the index stay in memory.
void time_page_cache(kestro::db::DbPoolOptions po, std::size_t mib, const std::vector<Query>& queries,
                     std::vector<Line>& lines) {
  po.connection.page_cache_kib = mib * 1024;
  auto pool = must(kestro::db::DbPool::create(po), "pool");
  (void)kestro::search::vector_chunk_search_blocking(pool, queries[0].embedding, kTopK);
  (void)must(kestro::search::fulltext_chunk_search_blocking(pool, kVeryCommon, kTopK), "full-text");
  std::vector<double> vector_ms, text_ms, common_ms;
  for (const auto& q : queries) {
    auto s = SteadyClock::now();
    (void)kestro::search::vector_chunk_search_blocking(pool, q.embedding, kTopK);
    vector_ms.push_back(ms_since(s));
    s = SteadyClock::now();
    (void)must(kestro::search::fulltext_chunk_search_blocking(pool, q.text, kTopK), "full-text");
    text_ms.push_back(ms_since(s));
    s = SteadyClock::now();
    (void)must(kestro::search::fulltext_chunk_search_blocking(pool, kVeryCommon, kTopK), "full-text");
    common_ms.push_back(ms_since(s));
  }
  lines.push_back({fmt::format("page cache {} MiB: vector half, trained index", mib), percentiles(vector_ms), ""});
  lines.push_back(
      {fmt::format("page cache {} MiB: full-text half (the queries' texts)", mib), percentiles(text_ms), ""});
  lines.push_back(
      {fmt::format("page cache {} MiB: full-text \"{}\" limit 10", mib, kVeryCommon), percentiles(common_ms), ""});
  pool.close();
}

void run_size(std::size_t n, std::size_t query_count, std::size_t threads, bool plain, std::size_t cache_mib,
              const std::vector<std::size_t>& sweep, bool sweep_only, const std::optional<fs::path>& reuse_dir) {
  const std::size_t clusters = std::max<std::size_t>(10, n / 100);
  std::vector<Vector> centres(clusters, Vector(kDim));
  {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (auto& c : centres) {
      for (float& f : c) f = normal(rng);
    }
  }
  const std::vector<Vector> base = clustered(centres, n, 2);
  const std::vector<Vector> query_vectors = clustered(centres, query_count, 3);
  std::mt19937 text_rng(4);
  const auto words = kestro::bench::made_up_words(text_rng, kVocabulary, kestro::bench::kTestTerms);
  const auto texts = make_texts(n, text_rng, words);

  std::vector<Query> queries;
  std::vector<std::vector<std::int64_t>> truth;
  std::uniform_int_distribution<std::size_t> pick_chunk(0, n - 1);
  for (const auto& v : query_vectors) {
    truth.push_back(nearest(base, v));
    // Two words of one of the true neighbours: the full-text half then has
    // something to find, as a question about a passage would.
    std::istringstream in(texts[static_cast<std::size_t>(truth.back()[0] - 1)]);
    std::string a, b;
    in >> a >> b;
    queries.push_back({v, a + ", " + b + "?"});
  }

  char tmpl[] = "/tmp/hybrid_search_bench.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path db_path = dir / "bench.db";
  kestro::db::DbPoolOptions po;
  po.connection.path = db_path;
  if (!plain) po.connection.key = "bench-passphrase-not-a-real-key";
  po.connection.page_cache_kib = cache_mib > 0 ? cache_mib * 1024 : kestro::db::kVaultPageCacheKib;
  std::optional<fs::path> kept;
  if (reuse_dir) kept = *reuse_dir / fmt::format("hybrid-{}-{}-v1.db", n, plain ? "plain" : "encrypted");
  const bool reused = kept && fs::exists(*kept);
  const auto fill_start = SteadyClock::now();
  if (reused) fs::copy_file(*kept, db_path);
  auto pool = must(kestro::db::DbPool::create(po), "pool");
  {
    auto c = must(pool.acquire(), "acquire");
    must(kestro::db::run_schema_migrations(c.get()), "migrations");
    must(c->execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS vec_embeddings USING vec0("
                          "document_chunk_id INTEGER PRIMARY KEY, embedding FLOAT[" +
                          std::to_string(kestro::db::kEmbeddingDim) + "])"),
         "vector table");
    if (!reused) {
      must(c->execute("INSERT INTO documents (source_path, filename) VALUES ('b', 'b')"), "document");
      kestro::bench::write_in_transactions(c.get(), n, po.connection.page_cache_kib, [&](std::size_t i) {
        const auto id = static_cast<std::int64_t>(i + 1);
        must(c->execute("INSERT INTO document_chunks (id, doc_id, content) VALUES (?1, 1, ?2)", id, texts[i]), "chunk");
        must(kestro::vault_index::store_chunk_vector(c.get(), id, base[i]), "vector");
      });
      if (kept) {
        // The whole vault in the one file, then a copy for the next run.
        must(c->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
        fs::create_directories(kept->parent_path());
        fs::copy_file(db_path, *kept);
      }
    }
  }
  fmt::print("\n## {} chunks ({} clusters, {} queries, {}, page cache {} KiB)\n\nvault {} in {:.1f} s\n", n, clusters,
             query_count, plain ? "unencrypted" : "encrypted", po.connection.page_cache_kib,
             reused ? "copied from " + kept->string() : std::string("written"), ms_since(fill_start) / 1000.0);

  kestro::Runtime runtime(kestro::RuntimeOptions{2, 4, nullptr});
  std::vector<Line> lines;
  {
    // The first full-text search after a start reads the chunks' lengths.
    const auto s = SteadyClock::now();
    (void)must(kestro::search::fulltext_chunk_search_blocking(pool, kVeryCommon, kTopK), "full-text");
    const double first = ms_since(s);
    auto c = must(pool.acquire(), "acquire");
    auto read = must(kestro::db::Transaction::begin(c.get()), "begin");
    const auto lengths = kestro::search::current_chunk_lengths(c.get());
    lines.push_back(
        {fmt::format("first full-text search after a start (\"{}\", reads the chunk lengths)", kVeryCommon),
         Timing{first, first},
         lengths ? fmt::format("chunk lengths in memory {:.1f} MiB for {} chunks",
                               static_cast<double>(lengths->memory_bytes()) / (1024.0 * 1024.0), lengths->size())
                 : std::string("NO chunk lengths held")});
  }
  const Timing exact =
      sweep_only ? Timing{} : time_searches(runtime, pool, queries, truth, "exact sqlite-vec (no index)", lines);

  kestro::ivf::TrainingOptions to;
  to.threshold = static_cast<std::int64_t>(n);
  to.threads = threads;
  const auto train_start = SteadyClock::now();
  if (kestro::ivf::run_ivf_training(pool, to) != kestro::ivf::TrainingOutcome::kTrained) {
    fmt::print(stderr, "training did not run\n");
    std::exit(1);
  }
  const std::size_t cells = kestro::ivf::load_ivf_centroids(pool)->size();
  fmt::print("index trained in {:.1f} s: {} cells, {} probed\n", ms_since(train_start) / 1000.0, cells,
             kestro::search::probe_count(cells));

  {
    // The first search after a start reads the index into memory.
    const auto s = SteadyClock::now();
    (void)kestro::search::vector_chunk_search_blocking(pool, queries[0].embedding, kTopK);
    const double first = ms_since(s);
    auto c = must(pool.acquire(), "acquire");
    auto read = must(kestro::db::Transaction::begin(c.get()), "begin");
    const auto index = must(kestro::vault_index::current_memory_index(c.get()), "index");
    lines.push_back({"first vector search after a start (reads the index)", Timing{first, first},
                     fmt::format("index in memory {:.1f} MiB for {} codes",
                                 static_cast<double>(index->memory_bytes()) / (1024.0 * 1024.0), index->code_count())});
  }
  if (!sweep_only) {
    time_searches(runtime, pool, queries, truth, "trained index", lines, &exact);
    time_parts(pool, queries, lines);
    print_plans(pool);
    time_fulltext(pool, query_count, lines);
  }
  for (const std::size_t mib : sweep) time_page_cache(po, mib, queries, lines);

  {
    std::ifstream load("/proc/loadavg");
    std::string one, five;
    load >> one >> five;
    fmt::print("\nmachine load (1 min, 5 min): {} {}; {} cores; peak resident memory {:.0f} MiB\n", one, five,
               std::thread::hardware_concurrency(), peak_rss_mib());
  }
  fmt::print("\n| search | p50 ms | p99 ms | |\n|---|---|---|---|\n");
  for (const auto& l : lines) fmt::print("| {} | {:.2f} | {:.2f} | {} |\n", l.what, l.t.p50, l.t.p99, l.note);
  std::fflush(stdout);
  pool.close();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10000, 100000};
  std::size_t queries = 200;
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  bool plain = false;
  std::size_t cache_mib = 0;
  std::vector<std::size_t> sweep;
  std::optional<fs::path> reuse_dir;
  bool sweep_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--large") {
      sizes.push_back(1000000);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::istringstream in(argv[++i]);
      for (std::string part; std::getline(in, part, ',');) sizes.push_back(std::stoul(part));
    } else if (a == "--queries" && i + 1 < argc) {
      queries = std::stoul(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::stoul(argv[++i]);
    } else if (a == "--cache-mib" && i + 1 < argc) {
      cache_mib = std::stoul(argv[++i]);
    } else if (a == "--cache-sweep" && i + 1 < argc) {
      std::istringstream in(argv[++i]);
      for (std::string part; std::getline(in, part, ',');) sweep.push_back(std::stoul(part));
    } else if (a == "--sweep-only") {
      sweep_only = true;
    } else if (a == "--reuse-vault" && i + 1 < argc) {
      reuse_dir = fs::path(argv[++i]);
    } else if (a == "--plain") {
      plain = true;
    }
  }
  must(kestro::db::register_sqlite_vec(fs::canonical("/proc/self/exe").parent_path()), "sqlite-vec");
  for (const std::size_t n : sizes) run_size(n, queries, threads, plain, cache_mib, sweep, sweep_only, reuse_dir);
  return 0;
}
