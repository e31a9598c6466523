// The question pipeline's own cost beside the peers it wraps or stands in
// for, on data written from a seed (generated twice and compared byte for
// byte before any row runs). Each row runs ours and its peer on the same
// input, one after the other, and the run ends with one table: ours, the
// peer, their ratio (ours / peer).
//
// Rows:
//   - answer latency: Chat questions in sessions with history through
//     submit_query (the real dispatcher and driver, the generated test model
//     on the setup script's llama-server, a fake Ollama for the embeddings)
//     to the first "chat-token" and to the answer, against the request
//     bodies the pipeline sent, posted straight to the same server in the
//     same order afterwards; with the pipeline's time split by stage and the
//     stages' sum set against the pipeline's total.
//   - concurrency: 1, 8 and 50 questions at once against fakes that answer
//     at once, in questions per second, with each named lock's longest hold
//     and wait and the count of waits begun while a memory lock was held.
//   - cache lookup: lookup_semantic_cache over 200 stored JSON vectors of 768
//     values (read, parsed by our strict reader, compared in single
//     precision, newest first, first row at 0.95 wins); against the same read
//     and simdjson parsing the same texts in the same loop. Both must pick
//     the same row and read the same floats.
//   - intent neighbours: the intent-memory read of 1,000 blobs, decoded and
//     scored, with the stable top 3 and the vote; against faiss IndexFlatIP
//     over the same vectors after the same read. The top 3 must agree.
//   - spelling: the corrector's build from the words of 5,000 chunks and one
//     8,192-character question with single-letter typos; against hunspell
//     with a dictionary of the same words, asked for suggestions of the same
//     words, with the agreement of the two.
//   - full-text half at 10k and 100k chunks: the question's keywords joined
//     by OR (what the vault step asks) against every word required and a
//     raw MATCH ... LIMIT 10, for questions of rare, common and very common
//     words, with the passages each finds.
//   - web search: keyless mode against eleven loopback fakes (the fastest
//     answers after 20 ms, the rest after 1 s) against one plain request to
//     the fastest fake; a cache hit against a plain primary-key read.
//
// Usage: query_bench [--seed N] [--sizes 10000,100000] [--rounds R]
//                    [--rows cache,intent,vault,web,latency,concurrency]
// (--rounds is also the number of questions of the answer-latency row.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <faiss/IndexFlat.h>
#include <hunspell/hunspell.h>
#include <omp.h>
#include <simdjson.h>

#include <fmt/core.h>

#include "app_state/app_state.h"
#include "base/blake3.h"
#include "base/json/record.h"
#include "base/memory_lock.h"
#include "base/runtime.h"
#include "bench/bench_support.h"
#include "core/vault-engine/index/chunk_vector_store.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "core/vault-engine/onnx_embed.h"
#include "core/web-search/shared_client.h"
#include "core/web-search/web_search_client.h"
#include "db/embedding_size.h"
#include "db/migrations.h"
#include "db/open_db.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "intent_memory/intent_knn.h"
#include "intent_memory/intent_rows.h"
#include "net/http_client.h"
#include "platform/thermal.h"
#include "preempt/preempt.h"
#include "query/context/prompt_context.h"
#include "query/context/prompt_rows.h"
#include "query/input_pipeline/input_screen.h"
#include "query/orchestrator/cached_web_search.h"
#include "query/orchestrator/orchestrator.h"
#include "query/pipeline/pipeline.h"
#include "query/pipeline/routing.h"
#include "query/pipeline/vault_context.h"
#include "query/semantic/cache.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "shell/events.h"
#include "spell/spell_corrector.h"
#include "tests/support/fake_brave.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/llama_server.h"
#include "text/unicode.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using kestro::bench::ms_since;
using kestro::bench::must;
using kestro::bench::percentiles;

constexpr std::size_t kChunkDim = 384;
constexpr std::size_t kServerDim = 768;  // the local server's embedding
constexpr std::size_t kIntentRows = 1000;
constexpr std::size_t kCacheRows = 200;
using kestro::bench::kVocabulary;
using kestro::bench::kWordsPerChunk;
constexpr std::size_t kQuestionChars = 8192;
constexpr std::string_view kRare = kestro::bench::kTestTerms.rare;
constexpr std::string_view kCommon = kestro::bench::kTestTerms.common;
constexpr std::string_view kVeryCommon = kestro::bench::kTestTerms.very_common;
constexpr std::size_t kSessions = 20;
constexpr std::size_t kChatQuestions = 130;  // those the memory votes Chat are asked

// ---------------------------------------------------------------- the data

struct Question {
  std::string kind;
  std::string text;
};

// A question for the answer-latency and concurrency rows, the session it is
// asked in and the embedding the fake Ollama gives it.
struct ChatQuestion {
  std::string text;
  std::size_t session = 0;
  std::vector<float> vector;
};

struct Generated {
  std::vector<std::string> words;        // the made-up vocabulary
  std::vector<std::string> chunk_texts;  // the largest vault's chunks
  std::vector<std::vector<float>> chunk_vectors;
  std::vector<std::vector<float>> intent_vectors;
  std::vector<std::string> intent_labels;  // "Chat" or "Search"
  std::vector<float> intent_query;
  std::vector<std::string> cache_texts;  // newest first
  std::vector<float> cache_query;
  std::size_t cache_planted = 0;  // the row the query nearly repeats
  std::string spelling_question;
  std::vector<Question> questions;
  std::vector<std::vector<std::string>> histories;  // per session, user first
  std::vector<ChatQuestion> chat_questions;

  // Everything above as bytes, in a fixed order.
  std::string bytes() const {
    std::string out;
    auto put_text = [&out](std::string_view t) {
      out += fmt::format("{}:", t.size());
      out += t;
    };
    auto put_floats = [&out](const std::vector<float>& v) {
      out += fmt::format("{}:", v.size());
      out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    };
    for (const auto& w : words) put_text(w);
    for (const auto& t : chunk_texts) put_text(t);
    for (const auto& v : chunk_vectors) put_floats(v);
    for (const auto& v : intent_vectors) put_floats(v);
    for (const auto& l : intent_labels) put_text(l);
    put_floats(intent_query);
    for (const auto& t : cache_texts) put_text(t);
    put_floats(cache_query);
    out += fmt::format("{}|", cache_planted);
    put_text(spelling_question);
    for (const auto& q : questions) {
      put_text(q.kind);
      put_text(q.text);
    }
    for (const auto& h : histories) {
      out += fmt::format("{}|", h.size());
      for (const auto& m : h) put_text(m);
    }
    for (const auto& q : chat_questions) {
      put_text(q.text);
      out += fmt::format("{}|", q.session);
      put_floats(q.vector);
    }
    return out;
  }
};

std::vector<float> unit_near(const std::vector<float>& centre, float spread, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(centre.size());
  float norm = 0.0f;
  for (std::size_t t = 0; t < v.size(); ++t) {
    v[t] = centre[t] + spread * normal(rng);
    norm += v[t] * v[t];
  }
  norm = std::sqrt(norm);
  for (float& f : v) f /= norm;
  return v;
}

std::vector<std::vector<float>> centres(std::size_t n, std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& c : out) {
    for (float& f : c) f = normal(rng);
  }
  return out;
}

// One letter replaced by another: a single-letter typing error.
std::string typo(const std::string& word, std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> at(0, word.size() - 1);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string out = word;
  const std::size_t i = at(rng);
  while (out[i] == word[i]) out[i] = static_cast<char>(letter(rng));
  return out;
}

Generated generate(std::uint32_t seed, std::size_t chunks) {
  Generated g;
  std::mt19937 rng(seed);
  g.words = kestro::bench::made_up_words(rng, kVocabulary, kestro::bench::kTestTerms);
  g.chunk_texts = kestro::bench::chunk_texts(chunks, rng, g.words, kWordsPerChunk, kestro::bench::kTestTerms);
  std::uniform_int_distribution<std::size_t> pick_word(0, g.words.size() - 1);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // The rare word in five chunks, all within the smallest vault.
  for (std::size_t i = 0; i < 5; ++i) g.chunk_texts[(i * 1931) % std::min<std::size_t>(chunks, 10000)] += " zephyr";

  const auto chunk_centres = centres(std::max<std::size_t>(10, chunks / 100), kChunkDim, rng);
  std::uniform_int_distribution<std::size_t> pick_chunk_centre(0, chunk_centres.size() - 1);
  g.chunk_vectors.reserve(chunks);
  for (std::size_t i = 0; i < chunks; ++i)
    g.chunk_vectors.push_back(unit_near(chunk_centres[pick_chunk_centre(rng)], 0.6f, rng));

  // Intent examples: twenty themes, each mostly of one intent.
  const auto themes = centres(20, kServerDim, rng);
  std::uniform_int_distribution<std::size_t> pick_theme(0, themes.size() - 1);
  for (std::size_t i = 0; i < kIntentRows; ++i) {
    const std::size_t theme = pick_theme(rng);
    g.intent_vectors.push_back(unit_near(themes[theme], 0.25f, rng));
    const bool chat = (theme % 2 == 0) != (chance(rng) < 0.1);
    g.intent_labels.emplace_back(chat ? "Chat" : "Search");
  }
  g.intent_query = unit_near(themes[3], 0.25f, rng);

  // Cache rows: unrelated questions, and one near repeat of the query as
  // the oldest row, so that the lookup reads every row before its hit.
  const auto cache_centres = centres(kCacheRows, kServerDim, rng);
  g.cache_query = unit_near(cache_centres[0], 0.3f, rng);
  g.cache_planted = kCacheRows - 1;
  for (std::size_t i = 0; i < kCacheRows; ++i) {
    const auto v =
        i == g.cache_planted ? unit_near(g.cache_query, 0.005f, rng) : unit_near(cache_centres[i], 0.3f, rng);
    std::string text = "[";
    for (std::size_t t = 0; t < v.size(); ++t) text += fmt::format("{}{}", t ? "," : "", v[t]);
    g.cache_texts.push_back(text + "]");
  }

  // The long question: vault words, every eighth one mistyped.
  for (std::size_t i = 0; g.spelling_question.size() < kQuestionChars; ++i) {
    const std::string& w = g.words[pick_word(rng)];
    std::string token = i % 8 == 7 ? typo(w, rng) : w;
    if (g.spelling_question.size() + token.size() + 1 > kQuestionChars) break;
    if (!g.spelling_question.empty()) g.spelling_question += ' ';
    g.spelling_question += token;
  }

  // Sessions with history (one to six earlier exchanges of vault words) and
  // questions asked in them: seven vault words, the fourth mistyped, with an
  // embedding near a theme that the intent memory mostly labels Chat.
  std::uniform_int_distribution<int> exchanges(1, 6);
  auto words_text = [&](std::size_t n) {
    std::string t;
    for (std::size_t w = 0; w < n; ++w) t += (w ? " " : "") + g.words[pick_word(rng)];
    return t;
  };
  for (std::size_t s = 0; s < kSessions; ++s) {
    std::vector<std::string> h;
    for (int m = 2 * exchanges(rng); m > 0; --m) h.push_back(words_text(m % 2 == 0 ? 8 : 24) + ".");
    g.histories.push_back(std::move(h));
  }
  std::uniform_int_distribution<std::size_t> chat_theme(0, themes.size() / 2 - 1);
  for (std::size_t i = 0; i < kChatQuestions; ++i) {
    ChatQuestion q;
    q.session = i % kSessions;
    for (std::size_t w = 0; w < 7; ++w) {
      const std::string& word = g.words[pick_word(rng)];
      q.text += (w ? " " : "") + (w == 3 ? typo(word, rng) : word);
    }
    q.text += '?';
    q.vector = unit_near(themes[2 * chat_theme(rng)], 0.3f, rng);
    g.chat_questions.push_back(std::move(q));
  }

  g.questions = {
      {"chat", "hello there, how has your day been?"},
      {"search, rare word", fmt::format("where did I write about the {} of {}?", kRare, g.words[7])},
      {"search, common word", fmt::format("what do my notes say about the {} near {}?", kCommon, g.words[11])},
      {"search, very common words", fmt::format("find the {} about {} and {}", kVeryCommon, g.words[13], g.words[17])},
      {"follow-up", "and what about the second one?"},
  };
  return g;
}

// ---------------------------------------------------------------- the table

struct TableRow {
  std::string row;
  double ours = 0, peer = 0;  // ms, p50
  std::string note;
};
std::vector<TableRow> table;
std::vector<std::string> stage_lines;
std::vector<std::string> concurrency_lines;

void add_row(std::string row, const std::vector<double>& ours, const std::vector<double>& peer, std::string note) {
  const auto o = percentiles(ours), p = percentiles(peer);
  table.push_back({std::move(row), o.p50, p.p50, fmt::format("p99 {:.3f} / {:.3f} ms; {}", o.p99, p.p99, note)});
}

// ---------------------------------------------------------------- databases

struct Vault {
  fs::path dir;
  std::shared_ptr<kestro::db::DbPool> pool;
};

Vault open_vault(const std::string& name) {
  Vault v;
  v.dir = fs::temp_directory_path() / fmt::format("query_bench.{}.{}", ::getpid(), name);
  fs::create_directories(v.dir);
  kestro::db::DbPoolOptions po;
  po.connection.path = v.dir / "bench.db";
  po.connection.key = "bench-passphrase-not-a-real-key";
  v.pool = std::make_shared<kestro::db::DbPool>(must(kestro::db::DbPool::create(po), "pool"));
  auto c = must(v.pool->acquire(), "acquire");
  must(kestro::db::run_schema_migrations(c.get()), "migrations");
  return v;
}

void fill_chunks(const Vault& v, const Generated& g, std::size_t n) {
  auto c = must(v.pool->acquire(), "acquire");
  must(c->execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS vec_embeddings USING vec0("
                        "document_chunk_id INTEGER PRIMARY KEY, embedding FLOAT[" +
                        std::to_string(kestro::db::kEmbeddingDim) + "])"),
       "vector table");
  must(c->execute("INSERT INTO documents (source_path, filename) VALUES ('b', 'b')"), "document");
  auto tx = must(kestro::db::Transaction::begin(c.get()), "begin");
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    must(c->execute("INSERT INTO document_chunks (id, doc_id, content) VALUES (?1, 1, ?2)", id, g.chunk_texts[i]),
         "chunk");
    must(kestro::vault_index::store_chunk_vector(c.get(), id, g.chunk_vectors[i]), "vector");
  }
  must(tx.commit(), "commit");
}

kestro::db::Blob float_blob(const std::vector<float>& v) {
  kestro::db::Blob b(v.size() * sizeof(float));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// ---------------------------------------------------------------- cache lookup

// The DOM parser: Debian's build picks the fastest kernel of the machine at
// run time (the on-demand one would get the portable kernel here).
bool parse_simdjson(simdjson::dom::parser& parser, const simdjson::padded_string& text, std::vector<float>& out) {
  out.clear();
  simdjson::dom::array array;
  if (parser.parse(text).get_array().get(array)) return false;
  for (simdjson::dom::element element : array) {
    double d = 0;
    if (element.get_double().get(d)) return false;
    out.push_back(static_cast<float>(d));
  }
  return true;
}

constexpr std::string_view kCacheRead =
    "SELECT query_embedding, response FROM semantic_cache\n                 ORDER BY created_at DESC LIMIT 200";

void fill_cache_rows(const Vault& v, const Generated& g) {
  auto c = must(v.pool->acquire(), "acquire");
  auto tx = must(kestro::db::Transaction::begin(c.get()), "begin");
  // Oldest first, one second apart, so the read returns them newest first.
  for (std::size_t i = kCacheRows; i-- > 0;) {
    must(c->execute("INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, datetime('2026-01-01', ?5))",
                    fmt::format("h{}", i), g.cache_texts[i], fmt::format("q{}", i), fmt::format("answer {}", i),
                    fmt::format("-{} seconds", i)),
         "cache row");
  }
  must(tx.commit(), "commit");
}

void cache_row(const Generated& g, std::size_t rounds) {
  Vault v = open_vault("cache");
  fill_cache_rows(v, g);
  std::vector<double> read_ms, ours_ms, peer_ms;
  std::string ours_hit, peer_hit;
  std::size_t same_floats = 0, floats = 0;
  simdjson::dom::parser parser;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Ours: the lookup itself (the read, our strict reader, the comparison).
    auto s = SteadyClock::now();
    ours_hit = kestro::query_semantic::lookup_semantic_cache(*v.pool, g.cache_query).value_or("");
    ours_ms.push_back(ms_since(s));

    // The peer: the same read, then simdjson in the same loop.
    s = SteadyClock::now();
    const auto rows = must(must(v.pool->acquire(), "acquire")->query(kCacheRead), "read");
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& r : rows)
      texts.emplace_back(r.text("query_embedding").value_or(""), r.text("response").value_or(""));
    read_ms.push_back(ms_since(s));
    std::vector<float> vec;
    peer_hit.clear();
    for (const auto& [embedding, response] : texts) {
      const simdjson::padded_string padded(embedding);
      if (!parse_simdjson(parser, padded, vec)) continue;
      if (kestro::intent_memory::cosine_similarity(vec, g.cache_query) >= 0.95f) {
        peer_hit = response;
        break;
      }
    }
    peer_ms.push_back(ms_since(s));
  }
  // Every value read the same by both.
  std::vector<float> b;
  for (const auto& text : g.cache_texts) {
    const simdjson::padded_string padded(text);
    const auto ours = kestro::json::read<std::vector<float>>(text);
    if (!ours || !parse_simdjson(parser, padded, b)) continue;
    const std::vector<float>& a = *ours;
    floats += a.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) same_floats += std::memcmp(&a[i], &b[i], 4) == 0;
  }
  add_row("cache lookup (200 x 768, hit on the oldest row): lookup_semantic_cache vs the same read with simdjson",
          ours_ms, peer_ms,
          fmt::format("hit: ours \"{}\", simdjson \"{}\" ({}); {} of {} floats bit-equal; the read alone {:.3f} ms",
                      ours_hit, peer_hit, ours_hit == peer_hit && !ours_hit.empty() ? "same row" : "DIFFERENT",
                      same_floats, floats, percentiles(read_ms).p50));
  v.pool->close();
  fs::remove_all(v.dir);
}

// ---------------------------------------------------------------- intent neighbours

void fill_intent_rows(const Vault& v, const Generated& g) {
  auto c = must(v.pool->acquire(), "acquire");
  auto tx = must(kestro::db::Transaction::begin(c.get()), "begin");
  for (std::size_t i = 0; i < kIntentRows; ++i) {
    must(c->execute("INSERT INTO intent_memory (query_text, embedding, intent, confidence) VALUES (?1, ?2, ?3, ?4)",
                    fmt::format("question {}", i), float_blob(g.intent_vectors[i]), g.intent_labels[i],
                    0.3 + 0.7 * static_cast<double>(i % 10) / 10.0),
         "intent row");
  }
  must(tx.commit(), "commit");
}

void intent_row(const Generated& g, std::size_t rounds) {
  Vault v = open_vault("intent");
  fill_intent_rows(v, g);
  std::vector<double> read_ms, ours_ms, peer_ms;
  std::vector<std::size_t> ours_top, peer_top;
  std::optional<kestro::intent_memory::KnnVote> vote;
  float max_similarity_gap = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    auto s = SteadyClock::now();
    const auto rows = must(kestro::intent_memory::read_knn_candidates(*v.pool), "read");
    read_ms.push_back(ms_since(s));

    s = SteadyClock::now();
    auto examples = kestro::query::collect_intent_examples(rows, g.intent_query);
    // The stable top 3 as the vote takes it, kept as row positions.
    std::vector<std::size_t> order(examples.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return examples[x].similarity > examples[y].similarity; });
    if (order.size() > 3) order.erase(order.begin() + 3, order.end());
    vote = kestro::intent_memory::vote_nearest_intents(examples);
    ours_ms.push_back(ms_since(s));
    ours_top = order;

    s = SteadyClock::now();
    std::vector<float> matrix;
    matrix.reserve(rows.size() * kServerDim);
    for (const auto& r : rows) {
      const auto blob = must(r.bytes("embedding"), "blob");
      const std::size_t n = blob.size() / sizeof(float);
      const std::size_t base = matrix.size();
      matrix.resize(base + n);
      std::memcpy(matrix.data() + base, blob.data(), n * sizeof(float));
      float norm = 0;
      for (std::size_t t = 0; t < n; ++t) norm += matrix[base + t] * matrix[base + t];
      norm = std::sqrt(norm);
      for (std::size_t t = 0; t < n; ++t) matrix[base + t] /= norm;
    }
    std::vector<float> query = g.intent_query;
    float qn = 0;
    for (float f : query) qn += f * f;
    qn = std::sqrt(qn);
    for (float& f : query) f /= qn;
    faiss::IndexFlatIP index(static_cast<faiss::Index::idx_t>(kServerDim));
    index.add(static_cast<faiss::Index::idx_t>(rows.size()), matrix.data());
    float distances[3];
    faiss::Index::idx_t labels[3];
    index.search(1, query.data(), 3, distances, labels);
    peer_ms.push_back(ms_since(s));
    peer_top.assign(labels, labels + 3);
    for (std::size_t k = 0; k < 3 && k < ours_top.size(); ++k) {
      max_similarity_gap = std::max(max_similarity_gap, std::fabs(examples[ours_top[k]].similarity - distances[k]));
    }
  }
  add_row("intent neighbours (1,000 x 768 blobs, top 3 + vote) vs faiss IndexFlatIP", ours_ms, peer_ms,
          fmt::format("top 3 {} (rows {},{},{}); similarity gap {:.1e}; vote {}; shared read {:.3f} ms",
                      ours_top == peer_top ? "agree" : "DIFFER", ours_top[0], ours_top[1], ours_top[2],
                      max_similarity_gap, vote ? (vote->chat ? "Chat" : "Search") : "none", percentiles(read_ms).p50));
  v.pool->close();
  fs::remove_all(v.dir);
}

// ---------------------------------------------------------------- spelling

std::string_view token_core(std::string_view token) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (!token.empty() && !letter(token.front())) token.remove_prefix(1);
  while (!token.empty() && !letter(token.back())) token.remove_suffix(1);
  return token;
}

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

void spelling_row(const Generated& g, const Vault& vault, std::size_t rounds) {
  // Build: ours loads the words of at most 5,000 chunks and builds its
  // tables; hunspell reads a dictionary of the same words from files.
  std::vector<double> ours_build, peer_build;
  std::vector<std::string> vocabulary;
  const fs::path dir = vault.dir / "hunspell";
  fs::create_directories(dir);
  for (std::size_t round = 0; round < std::max<std::size_t>(3, rounds / 10); ++round) {
    auto s = SteadyClock::now();
    vocabulary = kestro::spell::load_vault_vocabulary(*vault.pool);
    auto corrector =
        kestro::spell::build_spell_corrector(vocabulary, kestro::spell::load_whitelisted_words(*vault.pool));
    ours_build.push_back(ms_since(s));

    s = SteadyClock::now();
    {
      std::ofstream aff(dir / "vault.aff");
      aff << "SET UTF-8\nTRY esianrtolcdugmphbyfvkwzxjqESIANRTOLCDUGMPHBYFVKWZXJQ\n";
      std::ofstream dic(dir / "vault.dic");
      dic << vocabulary.size() << '\n';
      for (const auto& w : vocabulary) dic << w << '\n';
    }
    Hunhandle* h = Hunspell_create((dir / "vault.aff").c_str(), (dir / "vault.dic").c_str());
    peer_build.push_back(ms_since(s));
    Hunspell_destroy(h);
  }
  add_row(fmt::format("spelling: build from 5,000 chunks ({} words) vs hunspell dictionary", vocabulary.size()),
          ours_build, peer_build, "ours reads the chunks; hunspell reads its two files");

  const auto corrector = kestro::spell::build_spell_corrector(vocabulary, {});
  Hunhandle* h = Hunspell_create((dir / "vault.aff").c_str(), (dir / "vault.dic").c_str());
  const auto tokens = split_spaces(g.spelling_question);
  std::vector<double> ours_ms, peer_ms;
  kestro::spell::SpellingResult ours;
  std::vector<std::string> peer_first(tokens.size());
  std::vector<std::vector<std::string>> peer_all(tokens.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    auto s = SteadyClock::now();
    ours = kestro::spell::correct_query_spelling(corrector, g.spelling_question);
    ours_ms.push_back(ms_since(s));

    s = SteadyClock::now();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string core(token_core(tokens[i]));
      if (core.size() < 4 || Hunspell_spell(h, core.c_str())) continue;
      char** list = nullptr;
      const int n = Hunspell_suggest(h, &list, core.c_str());
      peer_all[i].assign(list, list + n);
      peer_first[i] = n > 0 ? list[0] : "";
      Hunspell_free_list(h, &list, n);
    }
    peer_ms.push_back(ms_since(s));
  }
  Hunspell_destroy(h);
  const auto corrected = split_spaces(ours.corrected_text);
  std::size_t changed = 0, first_same = 0, listed = 0, peer_only = 0;
  for (std::size_t i = 0; i < tokens.size() && i < corrected.size(); ++i) {
    if (corrected[i] != tokens[i]) {
      ++changed;
      first_same += peer_first[i] == corrected[i];
      listed += std::find(peer_all[i].begin(), peer_all[i].end(), corrected[i]) != peer_all[i].end();
    } else if (!peer_first[i].empty()) {
      ++peer_only;
    }
  }
  add_row(fmt::format("spelling: one {}-character question ({} words) vs hunspell suggestions",
                      g.spelling_question.size(), tokens.size()),
          ours_ms, peer_ms,
          fmt::format("ours corrected {} words; hunspell's first suggestion the same for {}, among its suggestions "
                      "for {}; {} left as they were by ours got a hunspell suggestion",
                      changed, first_same, listed, peer_only));
}

// ---------------------------------------------------------------- full-text half

std::string every_word_query(std::string_view question) {
  // The keywords the OR query holds, each required.
  std::string or_query = kestro::query::fulltext_keyword_query(question);
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = or_query.find(" OR ", at);
    if (!out.empty()) out += ' ';
    out += or_query.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    at = next + 4;
  }
  return out;
}

void fulltext_rows(const Generated& g, const Vault& vault, std::size_t n, std::size_t rounds) {
  for (const auto& q : g.questions) {
    if (q.kind.rfind("search", 0) != 0) continue;
    const std::string or_query = kestro::query::fulltext_keyword_query(q.text);
    const std::string and_query = every_word_query(q.text);
    std::vector<double> or_ms, and_ms, raw_ms;
    std::size_t or_hits = 0, and_hits = 0, raw_hits = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      auto s = SteadyClock::now();
      or_hits = must(kestro::search::fulltext_chunk_search_blocking(*vault.pool, or_query, 10), "or").size();
      or_ms.push_back(ms_since(s));
      s = SteadyClock::now();
      and_hits = must(kestro::search::fulltext_chunk_search_blocking(*vault.pool, and_query, 10), "and").size();
      and_ms.push_back(ms_since(s));
      s = SteadyClock::now();
      auto c = must(vault.pool->acquire(), "acquire");
      raw_hits =
          must(c->query("SELECT rowid FROM fts_chunks WHERE fts_chunks MATCH ?1 LIMIT 10", or_query), "raw").size();
      raw_ms.push_back(ms_since(s));
    }
    add_row(fmt::format("full-text {}k, {}: OR-joined vs every word", n / 1000, q.kind), or_ms, and_ms,
            fmt::format("passages {} vs {}; query \"{}\"", or_hits, and_hits, or_query));
    add_row(fmt::format("full-text {}k, {}: OR-joined vs raw MATCH LIMIT 10", n / 1000, q.kind), or_ms, raw_ms,
            fmt::format("passages {} vs {} (raw: unranked, no join)", or_hits, raw_hits));
  }
}

// ---------------------------------------------------------------- retrieval overhead

// The vault step of a Search question (keywords, the application embedder,
// both halves, the fusion, the passages' text) against the embedder and the
// hybrid search called directly with the same question and keywords.
void retrieval_rows(const Generated& g, const Vault& vault, std::size_t n, kestro::shell::AppHandle& app,
                    std::size_t rounds) {
  const auto model = kestro::onnx_embed::model_of(app);
  const auto governor = kestro::governor::build_governor();
  kestro::governor::open_vault_session(governor);
  for (const auto& q : g.questions) {
    if (q.kind.rfind("search", 0) != 0) continue;
    const std::string keywords = kestro::query::fulltext_keyword_query(q.text);
    std::vector<double> ours_ms, peer_ms, embed_ms;
    std::size_t ours_passages = 0, peer_fused = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      auto s = SteadyClock::now();
      // The question's forms as the question path makes them, inside the
      // timed step as they were when the step made them itself.
      const std::string lowered = kestro::text::to_lower(q.text);
      const std::vector<std::string> words = kestro::query::collect_query_keywords(lowered);
      const auto passages = kestro::query::retrieve_vault_passages(
          app, governor, *vault.pool,
          {.corrected_query = q.text,
           .effective_query = q.text,
           .session_type = "chat",
           .lowered_query = lowered,
           .keywords = words,
           .embedding = [&] { return kestro::onnx_embed::wait_for_embedding(app, q.text); }},
          [](kestro::observability::ThoughtHop) {});
      ours_ms.push_back(ms_since(s));
      ours_passages = passages.chunk_ids.size();

      s = SteadyClock::now();
      std::promise<kestro::Result<kestro::onnx_embed::Embedding>> embedded;
      model->embed_text_onnx(
          q.text, [&embedded](kestro::Result<kestro::onnx_embed::Embedding> e) { embedded.set_value(std::move(e)); });
      auto embedding = must(embedded.get_future().get(), "embedding");
      embed_ms.push_back(ms_since(s));
      std::promise<kestro::search::HybridHits> searched;
      kestro::search::hybrid_chunk_search(
          app.runtime(), *vault.pool, std::move(embedding), 10, keywords, 10,
          [&searched](kestro::search::HybridHits h) { searched.set_value(std::move(h)); });
      const auto hits = searched.get_future().get();
      peer_ms.push_back(ms_since(s));
      peer_fused = kestro::search::fuse_ranked_lists(
                       hits.vector_hits, hits.fulltext ? *hits.fulltext : kestro::search::ChunkHits{}, 5, 0.03)
                       .size();
    }
    add_row(fmt::format("retrieval {}k, {}: vault step vs embed_text_onnx + hybrid_chunk_search", n / 1000, q.kind),
            ours_ms, peer_ms,
            fmt::format("passages {} (direct search fuses to {}); of the peer, the embedding {:.1f} ms", ours_passages,
                        peer_fused, percentiles(embed_ms).p50));
  }
}

// ---------------------------------------------------------------- web search

// A socket listening on a free loopback port; `port` gets the port.
int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    fmt::print(stderr, "listening on loopback: {}\n", std::strerror(errno));
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback HTTP server answering every request after `delay` with `body`.
// Its threads outlive the rows that use it (a slow answer may still be
// pending when the search it was asked for has ended), so they share its
// state and are never joined.
class FakeServer {
 public:
  FakeServer(std::chrono::milliseconds delay, std::string body, std::string type) {
    auto state = std::make_shared<State>();
    state->delay = delay;
    state->reply =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", type,
                    body.size(), body);
    state->fd = listen_loopback(port_);
    std::thread([state] { serve(state); }).detach();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  struct State {
    std::chrono::milliseconds delay{};
    std::string reply;
    int fd = -1;
  };
  static void serve(const std::shared_ptr<const State>& state) {
    for (;;) {
      const int c = ::accept(state->fd, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([state, c] {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::recv(c, buf, sizeof buf, 0);
          if (got <= 0) break;
          request.append(buf, static_cast<std::size_t>(got));
        }
        std::this_thread::sleep_for(state->delay);
        (void)::send(c, state->reply.data(), state->reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }).detach();
    }
  }
  int port_ = 0;
};

void web_rows(std::size_t rounds) {
  const std::string results =
      R"({"results":[{"title":"Harbour report","url":"https://example.org/a","content":"The harbour report of the year, with its figures."},)"
      R"({"title":"Second","url":"https://example.org/b","content":"Another page about the harbour and its boats."}]})";
  std::vector<std::unique_ptr<FakeServer>> fakes;
  fakes.push_back(std::make_unique<FakeServer>(std::chrono::milliseconds(20), results, "application/json"));
  for (int i = 0; i < 9; ++i) {
    fakes.push_back(std::make_unique<FakeServer>(std::chrono::milliseconds(1000), results, "application/json"));
  }
  // Ten SearXNG instances (the fastest one among the others, not first)
  // and DuckDuckGo's Lite page.
  std::rotate(fakes.begin(), fakes.begin() + 1, fakes.begin() + 5);
  fakes.push_back(
      std::make_unique<FakeServer>(std::chrono::milliseconds(1000), "<html><body></body></html>", "text/html"));
  kestro::web_search::SearchEndpoints endpoints;
  for (std::size_t i = 0; i < 10; ++i) endpoints.searxng_instances.push_back(fakes[i]->url());
  endpoints.duckduckgo_lite = fakes[10]->url();
  endpoints.brave_api = fakes[10]->url();
  const std::string fastest = fakes[4]->url();

  kestro::Runtime runtime(kestro::RuntimeOptions{2, 4, nullptr});
  std::vector<double> ours_ms, peer_ms;
  std::size_t found = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    // A fresh client each time: keyless mode allows one search every 12 s.
    const auto client = kestro::web_search::new_web_search_client(std::nullopt, endpoints, runtime.scheduler());
    std::promise<std::size_t> done;
    auto s = SteadyClock::now();
    kestro::web_search::search_web_providers(
        client, "harbour report", {}, [&done](kestro::Result<std::vector<kestro::web_search::WebSearchResult>> r) {
          done.set_value(r ? r->size() : 0);
        });
    found = done.get_future().get();
    ours_ms.push_back(ms_since(s));

    kestro::net::HttpClient plain;
    s = SteadyClock::now();
    (void)must(plain.fetch(kestro::net::get(fastest + "/search?q=harbour+report&format=json&categories=general")),
               "plain request");
    peer_ms.push_back(ms_since(s));
  }
  add_row("web search: keyless, eleven fakes (fastest 20 ms) vs one plain request", ours_ms, peer_ms,
          fmt::format("{} results", found));

  // The cache: a stored answer read through the whole search step, against
  // the same row read by its primary key.
  Vault v = open_vault("web");
  const std::string query = "harbour report";
  {
    auto c = must(v.pool->acquire(), "acquire");
    must(c->execute("INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
                    "VALUES (?1, ?2, ?3, datetime('now', '+24 hours'))",
                    kestro::blake3_hex(query), query,
                    std::string(R"([{"title":"t","url":"https://example.org","snippet":"s"}])")),
         "cache row");
  }
  auto shared = std::make_shared<kestro::web_search::SharedWebSearchClient>(
      kestro::web_search::new_web_search_client(std::nullopt, endpoints, runtime.scheduler()));
  std::vector<double> hit_ms, key_ms;
  for (std::size_t round = 0; round < rounds * 4; ++round) {
    auto s = SteadyClock::now();
    (void)must(kestro::query::cached_web_search_blocking(runtime, *v.pool, shared, query), "cache hit");
    hit_ms.push_back(ms_since(s));
    s = SteadyClock::now();
    auto c = must(v.pool->acquire(), "acquire");
    (void)must(
        c->query_one("SELECT results_json FROM web_search_cache WHERE query_hash = ?1", kestro::blake3_hex(query)),
        "key read");
    key_ms.push_back(ms_since(s));
  }
  add_row("web search: cache hit vs primary-key read", hit_ms, key_ms, "ours: lock, hash, read on the blocking pool");
  v.pool->close();
  fs::remove_all(v.dir);
}

// ---------------------------------------------------------------- questions through submit_query

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fmt::print(stderr, "connect to port {}: {}\n", port, std::strerror(errno));
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A byte-for-byte loopback relay in front of llama-server that keeps what
// the clients send, so the bench can post the pipeline's own request bodies
// straight to the server afterwards. Its threads outlive the rows (they
// share its state and are never joined).
class Tap {
 public:
  explicit Tap(int upstream) : state_(std::make_shared<State>()) {
    state_->upstream = upstream;
    state_->fd = listen_loopback(port_);
    std::thread([state = state_] { accept_loop(state); }).detach();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // The bodies of the chat requests that asked for a streamed answer, in
  // the order their connections opened, since the last call.
  std::vector<std::string> take_streamed_chat_bodies() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(state_->mu);
      connections.swap(state_->connections);
    }
    std::vector<std::string> bodies;
    for (const auto& c : connections) {
      std::lock_guard lock(c->mu);
      std::string_view rest = c->sent;
      while (true) {
        const std::size_t head_end = rest.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        const std::string_view head = rest.substr(0, head_end);
        std::size_t length = 0;
        if (const auto at = lowered(head).find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::strtoul(std::string(head.substr(at + 17)).c_str(), nullptr, 10);
        }
        if (rest.size() < head_end + 4 + length) break;
        const std::string_view body = rest.substr(head_end + 4, length);
        if (head.starts_with("POST /v1/chat/completions ") && body.find("\"stream\":true") != std::string_view::npos) {
          bodies.emplace_back(body);
        }
        rest.remove_prefix(head_end + 4 + length);
      }
    }
    return bodies;
  }

 private:
  struct Connection {
    int client = -1, server = -1;
    std::mutex mu;
    std::string sent;
    std::atomic<int> open_pumps{2};
  };
  struct State {
    int fd = -1;
    int upstream = 0;
    std::mutex mu;
    std::vector<std::shared_ptr<Connection>> connections;
  };

  static std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  static void accept_loop(const std::shared_ptr<State>& state) {
    for (;;) {
      const int client = ::accept(state->fd, nullptr, nullptr);
      if (client < 0) continue;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<Connection>();
      c->client = client;
      c->server = connect_loopback(state->upstream);
      {
        std::lock_guard lock(state->mu);
        state->connections.push_back(c);
      }
      std::thread([c] { pump(c, c->client, c->server, true); }).detach();
      std::thread([c] { pump(c, c->server, c->client, false); }).detach();
    }
  }

  static void pump(const std::shared_ptr<Connection>& c, int from, int to, bool keep) {
    char buf[16384];
    for (;;) {
      const ssize_t got = ::recv(from, buf, sizeof buf, 0);
      if (got <= 0) break;
      if (keep) {
        std::lock_guard lock(c->mu);
        c->sent.append(buf, static_cast<std::size_t>(got));
      }
      if (!send_all(to, std::string_view(buf, static_cast<std::size_t>(got)))) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
    if (c->open_pumps.fetch_sub(1) == 1) {
      ::close(c->client);
      ::close(c->server);
    }
  }

  std::shared_ptr<State> state_;
  int port_ = 0;
};

struct StraightAnswer {
  double first_token_ms = 0, answer_ms = 0;
  std::size_t bytes = 0;
};

// `body` posted straight to llama-server on a plain socket: the time to the
// first streamed piece with text and to the end of the answer.
StraightAnswer post_straight(int port, const std::string& body) {
  StraightAnswer out;
  const auto start = SteadyClock::now();
  const int fd = connect_loopback(port);
  const std::string request = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      port, body.size(), body);
  if (!send_all(fd, request)) {
    fmt::print(stderr, "the straight request could not be sent\n");
    std::exit(1);
  }
  std::string reply;
  char buf[16384];
  bool first = false;
  for (;;) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    reply.append(buf, static_cast<std::size_t>(got));
    if (!first) {
      // A delta whose "content" is a non-empty text.
      for (std::size_t at = 0; (at = reply.find(R"("content":")", at)) != std::string::npos; at += 11) {
        if (at + 11 < reply.size() && reply[at + 11] != '"') {
          first = true;
          out.first_token_ms = ms_since(start);
          break;
        }
      }
    }
  }
  ::close(fd);
  out.answer_ms = ms_since(start);
  out.bytes = reply.size();
  if (reply.find("[DONE]") == std::string::npos) {
    fmt::print(stderr, "llama-server's straight answer did not end with [DONE]:\n{}\n", reply.substr(0, 2000));
    std::exit(1);
  }
  if (!first) out.first_token_ms = out.answer_ms;
  return out;
}

// The first "chat-token" of each session, on the steady clock.
class TokenClock final : public kestro::shell::EventSink {
 public:
  void emit(std::string_view event, const kestro::json::Value& payload) override {
    if (event != "chat-token") return;
    const kestro::json::Value* q = payload.find("q");
    const std::string* session = q != nullptr ? q->if_string() : nullptr;
    if (session == nullptr) return;
    const auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    first_.try_emplace(*session, now);
  }
  std::optional<SteadyClock::time_point> take(const std::string& session) {
    std::lock_guard lock(mu_);
    const auto at = first_.find(session);
    if (at == first_.end()) return std::nullopt;
    const auto t = at->second;
    first_.erase(at);
    return t;
  }

 private:
  std::mutex mu_;
  std::map<std::string, SteadyClock::time_point> first_;
};

// One program's question path in this process: a migrated vault with the
// generated intent memory, cache rows and session histories, the spell
// corrector of the generated words, the orchestrator, and submit_query
// through the real dispatcher.
struct QuestionApp {
  Vault vault;
  fs::path sensors;
  std::unique_ptr<kestro::Runtime> runtime;
  std::unique_ptr<kestro::shell::AppHandle> app;
  std::shared_ptr<kestro::app_state::AppState> state = std::make_shared<kestro::app_state::AppState>();
  std::shared_ptr<kestro::app_state::SpellCorrectorSlot> spell =
      std::make_shared<kestro::app_state::SpellCorrectorSlot>();
  std::shared_ptr<TokenClock> tokens = std::make_shared<TokenClock>();

  QuestionApp(const Generated& g, const std::string& name,
              std::shared_ptr<kestro::web_search::SharedWebSearchClient> web_search) {
    vault = open_vault(name);
    fill_intent_rows(vault, g);
    fill_cache_rows(vault, g);
    auto c = must(vault.pool->acquire(), "acquire");
    auto tx = must(kestro::db::Transaction::begin(c.get()), "begin");
    for (std::size_t s = 0; s < g.histories.size(); ++s) {
      for (std::size_t m = 0; m < g.histories[s].size(); ++m) {
        must(c->execute("INSERT INTO chat_messages (session_id, role, content) VALUES (?1, ?2, ?3)", session_name(s),
                        m % 2 == 0 ? "user" : "assistant", g.histories[s][m]),
             "history");
      }
    }
    must(tx.commit(), "commit");
    sensors = vault.dir / "sensors";
    fs::create_directories(sensors);
    runtime = std::make_unique<kestro::Runtime>();
    app = std::make_unique<kestro::shell::AppHandle>(*runtime);
    spell->corrector =
        std::make_shared<kestro::spell::SpellCorrector>(kestro::spell::build_spell_corrector(g.words, {}));
    state->orchestrator->orchestrator = std::make_shared<kestro::query::QueryOrchestrator>(
        std::nullopt, std::move(web_search), kestro::query::default_intent_rules(),
        kestro::platform::ThermalSensors(sensors));
    app->state().manage(std::static_pointer_cast<kestro::db::DbPool>(vault.pool));
    app->state().manage(state);
    app->state().manage(spell);
    app->set_headless_sink(tokens);
    must(kestro::query::register_pipeline_commands(app->commands()), "submit_query");
  }
  ~QuestionApp() {
    app->set_headless_sink(nullptr);
    app.reset();
    runtime.reset();
    vault.pool->close();
    fs::remove_all(vault.dir);
  }

  static std::string session_name(std::size_t s) { return fmt::format("bench-session-{:02}", s); }

  // The command's answer; "ERR: " and the error when it failed.
  std::string ask(const std::string& text, const std::string& session) const {
    kestro::json::Value args;
    args.member("text") = text;
    args.member("sessionId") = session;
    args.member("stream") = true;
    auto promise = std::make_shared<std::promise<kestro::shell::Reply>>();
    auto future = promise->get_future();
    kestro::shell::deliver_command(
        *app, kestro::shell::Invocation{"submit_query", std::move(args),
                                        [promise](kestro::shell::Reply r) { promise->set_value(std::move(r)); }});
    kestro::shell::Reply reply = future.get();
    if (!reply) return "ERR: " + reply.error().message;
    return reply->dump();
  }

  // Until the last answer's memory job and its detached tasks are done.
  static void settle() {
    while (kestro::preempt::background_job_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

// The Chat questions whose generated embedding the intent memory votes Chat.
// (As the pipeline reads the memory before any question has counted a hit.)
std::vector<const ChatQuestion*> chat_voted(const Generated& g, const kestro::db::DbPool& pool, std::size_t count) {
  const auto rows = must(kestro::intent_memory::read_knn_candidates(pool), "intent rows");
  std::vector<const ChatQuestion*> out;
  for (const auto& q : g.chat_questions) {
    const auto vote =
        kestro::intent_memory::vote_nearest_intents(kestro::query::collect_intent_examples(rows, q.vector));
    if (vote && vote->chat) out.push_back(&q);
    if (out.size() == count) break;
  }
  return out;
}

// The text the pipeline embeds for `text`: normalised and corrected.
std::string corrected_text(const kestro::app_state::SpellCorrectorSlot& spell, const std::string& text) {
  return kestro::spell::correct_query_spelling(*spell.corrector, kestro::query::normalise_input(text)).corrected_text;
}

struct StageFigures {
  std::vector<double> ms;
};

void latency_row(const Generated& g, std::size_t questions) {
  // The generated test model on the setup script's llama-server.
  const kestro::testing::LlamaServer llama(fs::canonical("/proc/self/exe").parent_path() / "llama-server",
                                           KESTRO_BENCH_LLAMA_MODEL, /*reply_token_limit=*/0);
  if (!llama.failure().empty()) {
    fmt::print(stderr, "{}\n", llama.failure());
    std::exit(1);
  }
  Tap tap(llama.port());
  kestro::testing::FakeOllama ollama;
  ::setenv("LLAMA_SERVER_URL", tap.url().c_str(), 1);
  ::setenv("OLLAMA_HOST", ollama.host().c_str(), 1);
  QuestionApp q(g, "latency", nullptr);
  auto asked = chat_voted(g, *q.vault.pool, questions + 1);
  for (const ChatQuestion* c : asked) ollama.place_embedding(corrected_text(*q.spell, c->text), c->vector);
  // The server's first answer loads its weights: one more question first, not counted.
  const ChatQuestion* warm_up = asked.back();
  asked.pop_back();

  std::mutex timings_mu;
  std::vector<kestro::query::QueryTimings> timings;
  kestro::query::set_query_timings_observer([&](const kestro::query::QueryTimings& t) {
    std::lock_guard lock(timings_mu);
    timings.push_back(t);
  });
  (void)q.ask(warm_up->text, "bench-warm-up");
  QuestionApp::settle();
  (void)tap.take_streamed_chat_bodies();
  {
    std::lock_guard lock(timings_mu);
    timings.clear();
  }

  std::vector<double> first_ms, answer_ms;
  std::vector<std::string> bodies;
  std::size_t failed = 0;
  for (const ChatQuestion* c : asked) {
    const std::string session = QuestionApp::session_name(c->session);
    const auto start = SteadyClock::now();
    const std::string answer = q.ask(c->text, session);
    answer_ms.push_back(ms_since(start));
    const auto first = q.tokens->take(session);
    first_ms.push_back(first ? std::chrono::duration<double, std::milli>(*first - start).count() : answer_ms.back());
    if (answer.starts_with("ERR: ")) {
      ++failed;
      fmt::print(stderr, "question failed: {}\n", answer);
    }
    QuestionApp::settle();
    auto sent = tap.take_streamed_chat_bodies();
    if (sent.size() != 1) {
      fmt::print(stderr, "expected one streamed chat request for a question, saw {}\n", sent.size());
      std::exit(1);
    }
    bodies.push_back(std::move(sent.front()));
  }
  kestro::query::set_query_timings_observer(nullptr);

  // The same bodies in the same order, straight to the server.
  std::vector<double> peer_first_ms, peer_answer_ms;
  for (const auto& body : bodies) {
    const StraightAnswer s = post_straight(llama.port(), body);
    peer_first_ms.push_back(s.first_token_ms);
    peer_answer_ms.push_back(s.answer_ms);
  }
  const std::string histories =
      fmt::format("{} questions in {} sessions with 2 to 12 earlier messages", asked.size(), g.histories.size());
  add_row("answer latency: first chat-token, submit_query vs the same messages straight to llama-server", first_ms,
          peer_first_ms, histories);
  add_row("answer latency: whole answer, submit_query vs the same messages straight to llama-server", answer_ms,
          peer_answer_ms,
          fmt::format("{} failed; ours ends when both rows are stored and chat-complete is sent", failed));

  // The stage split.
  std::map<kestro::query::QueryStage, std::vector<double>> by_stage;
  std::vector<double> totals;
  double sum_all = 0, total_all = 0, worst_gap = 0;
  for (const auto& t : timings) {
    const double total = std::chrono::duration<double, std::milli>(t.ended - t.began).count();
    double sum = 0;
    for (const auto& span : t.stages) {
      const double ms = std::chrono::duration<double, std::milli>(span.ended - span.began).count();
      by_stage[span.stage].push_back(ms);
      sum += ms;
    }
    totals.push_back(total);
    sum_all += sum;
    total_all += total;
    worst_gap = std::max(worst_gap, total > 0 ? std::fabs(total - sum) / total : 0.0);
  }
  auto& out = stage_lines;
  out.push_back(
      fmt::format("\nanswer latency by stage ({} questions; ms on the runtime's steady clock):\n", timings.size()));
  out.push_back("| stage | p50 ms | p99 ms | mean ms | share of the total |\n|---|---|---|---|---|\n");
  std::string slowest;
  double slowest_mean = -1;
  for (const auto& [stage, ms] : by_stage) {
    double mean = 0;
    for (double m : ms) mean += m;
    mean /= static_cast<double>(timings.size());
    const auto p = percentiles(ms);
    out.push_back(fmt::format("| {} | {:.3f} | {:.3f} | {:.3f} | {:.1f} % |\n", kestro::query::stage_name(stage), p.p50,
                              p.p99, mean,
                              total_all > 0 ? 100.0 * mean * static_cast<double>(timings.size()) / total_all : 0));
    if (mean > slowest_mean) {
      slowest_mean = mean;
      slowest = std::string(kestro::query::stage_name(stage));
    }
  }
  const auto tp = percentiles(totals);
  out.push_back(fmt::format("| pipeline total | {:.3f} | {:.3f} | {:.3f} | 100 % |\n", tp.p50, tp.p99,
                            total_all / static_cast<double>(std::max<std::size_t>(1, timings.size()))));
  out.push_back(fmt::format(
      "stage times summed {:.1f} ms, pipeline totals summed {:.1f} ms: {:.2f} % apart (largest for one question "
      "{:.2f} %) — {}\n",
      sum_all, total_all, total_all > 0 ? 100.0 * std::fabs(total_all - sum_all) / total_all : 0.0, 100.0 * worst_gap,
      total_all > 0 && std::fabs(total_all - sum_all) / total_all <= 0.05 ? "within 5 %" : "NOT within 5 %"));
  double round_trips = 0;
  for (double ms : answer_ms) round_trips += ms;
  out.push_back(fmt::format(
      "submit_query round trips summed {:.1f} ms (the dispatcher's hand-over and reply around the pipeline): the "
      "pipeline's totals are {:.2f} % of them\n",
      round_trips, round_trips > 0 ? 100.0 * total_all / round_trips : 0.0));
  out.push_back(fmt::format("slowest stage of a question: {} ({:.1f} ms mean)\n", slowest, slowest_mean));
  // How the questions were routed (the warm-up's session aside).
  auto c = must(q.vault.pool->acquire(), "acquire");
  const auto routed = must(c->query("SELECT intent || ' ' || COUNT(*) AS n FROM traces WHERE session_id != "
                                    "'bench-warm-up' GROUP BY intent ORDER BY intent"),
                           "routing");
  std::string counts;
  for (const auto& r : routed) counts += (counts.empty() ? "" : ", ") + r.text("n").value_or("");
  out.push_back(fmt::format("questions routed: {}\n", counts));
}

// ---------------------------------------------------------------- concurrency

// `n` questions at once (each in its own session) against a llama-server
// and an Ollama that answer at once, a fake Brave behind the web-search
// client and the same vault; questions per second, and every named lock's
// longest hold and wait.
void concurrency_rows(const Generated& g, std::size_t rounds) {
  kestro::testing::FakeHttpServer llama;
  llama.route("POST", "/v1/chat/completions", [](const kestro::testing::RecordedRequest& request) {
    if (request.body.find("\"stream\":true") == std::string::npos) {
      return kestro::testing::FakeResponse::json(R"({"choices":[{"message":{"content":"A summary."}}]})");
    }
    kestro::testing::FakeResponse r = kestro::testing::FakeResponse::text(
        "data: {\"choices\":[{\"delta\":{\"content\":\"It is so.\"}}]}\n\ndata: [DONE]\n\n");
    r.headers = {{"Content-Type", "text/event-stream"}};
    return r;
  });
  kestro::testing::FakeHttpServer brave;
  // The result's page is on the fake too (nothing leaves the machine).
  brave.route("GET", std::string(kestro::testing::kBraveSearchPath),
              kestro::testing::FakeResponse::json(kestro::testing::brave_reply(
                  {{.title = "Harbour report", .url = brave.url("/harbour"), .snippet = "The harbour report."}})));
  brave.route("GET", "/harbour",
              kestro::testing::FakeResponse::text("<html><body><p>The harbour report of the year.</p></body></html>"));
  kestro::testing::FakeOllama ollama;
  ::setenv("LLAMA_SERVER_URL", llama.url().c_str(), 1);
  ::setenv("OLLAMA_HOST", ollama.host().c_str(), 1);
  kestro::Runtime client_runtime;
  QuestionApp q(g, "concurrency", kestro::testing::keyed_brave_client(brave.url(), client_runtime.scheduler()));
  const auto chat = chat_voted(g, *q.vault.pool, g.chat_questions.size());
  for (const ChatQuestion* c : chat) ollama.place_embedding(corrected_text(*q.spell, c->text), c->vector);

  std::size_t session = 0;
  for (const std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{50}}) {
    std::vector<double> per_second;
    std::size_t failed = 0, searches = 0;
    kestro::lock_timing::start();
    for (std::size_t round = 0; round < rounds; ++round) {
      // One question in five is a Search question (vault and web); the rest Chat.
      std::vector<std::pair<std::string, std::string>> batch;
      for (std::size_t i = 0; i < n; ++i, ++session) {
        const bool search = i % 5 == 4;
        searches += search;
        const std::string text =
            search ? fmt::format("find the {} report about {}", kCommon, g.words[session % g.words.size()])
                   : chat[session % chat.size()]->text;
        batch.emplace_back(text, fmt::format("bench-at-once-{}", session));
      }
      std::promise<void> go;
      std::shared_future<void> started = go.get_future().share();
      std::vector<std::future<std::string>> answers;
      for (const auto& [text, id] : batch) {
        answers.push_back(std::async(std::launch::async, [&q, started, text = text, id = id] {
          started.wait();
          return q.ask(text, id);
        }));
      }
      const auto start = SteadyClock::now();
      go.set_value();
      for (auto& a : answers) failed += a.get().starts_with("ERR: ");
      per_second.push_back(static_cast<double>(n) / (ms_since(start) / 1000.0));
      QuestionApp::settle();
    }
    kestro::lock_timing::stop();
    std::sort(per_second.begin(), per_second.end());
    std::string locks;
    for (const auto& f : kestro::lock_timing::figures()) {
      locks += fmt::format("{}{}: taken {}, longest hold {:.3f} ms, longest wait {:.3f} ms", locks.empty() ? "" : "; ",
                           f.name, f.taken, std::chrono::duration<double, std::milli>(f.longest_hold).count(),
                           std::chrono::duration<double, std::milli>(f.longest_wait).count());
    }
    concurrency_lines.push_back(fmt::format("| {} at once | {:.1f} | {} | {} | {} | {} |\n", n,
                                            per_second[per_second.size() / 2], rounds, failed,
                                            kestro::lock_timing::waits_under_memory_lock(), locks));
    (void)searches;
  }
}

std::string peer_versions() {
  return fmt::format(
      "simdjson {}.{}.{} ({} kernel), faiss {}.{}.{}, hunspell 1.7 (Debian), SQLite with FTS5 (SQLCipher)",
      static_cast<int>(simdjson::SIMDJSON_VERSION_MAJOR), static_cast<int>(simdjson::SIMDJSON_VERSION_MINOR),
      static_cast<int>(simdjson::SIMDJSON_VERSION_REVISION), std::string(simdjson::get_active_implementation()->name()),
      FAISS_VERSION_MAJOR, FAISS_VERSION_MINOR, FAISS_VERSION_PATCH);
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  // faiss's BLAS reads its thread count when it loads: set it, then start again.
  // The embedder's ONNX Runtime reads its own when its session starts.
  if (!std::getenv("KESTRO_QUERY_BENCH_STARTED")) {
    ::setenv("KESTRO_QUERY_BENCH_STARTED", "1", 1);
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::setenv("ORT_INTRA_OP_NUM_THREADS", "1", 0);
#ifdef KESTRO_BENCH_MODEL_DIR
    ::setenv("KESTRO_MODEL_DIR", KESTRO_BENCH_MODEL_DIR, 0);
#endif
    ::execv("/proc/self/exe", argv);
    std::perror("query_bench: cannot start again");
    return 1;
  }
  omp_set_num_threads(1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);

  std::uint32_t seed = 20261217;
  std::vector<std::size_t> sizes = {10000, 100000};
  std::size_t rounds = 100;
  std::set<std::string> only = {"cache", "intent", "vault", "web", "latency", "concurrency"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
    } else if (a == "--rows" && i + 1 < argc) {
      only.clear();
      std::istringstream in(argv[++i]);
      for (std::string part; std::getline(in, part, ',');) only.insert(part);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::istringstream in(argv[++i]);
      for (std::string part; std::getline(in, part, ',');) sizes.push_back(std::stoul(part));
    }
  }
  must(kestro::db::register_sqlite_vec(fs::canonical("/proc/self/exe").parent_path()), "sqlite-vec");
  const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
  const auto run_start = SteadyClock::now();
  fmt::print("# query_bench: seed {}, {} cores, build type {}, load at start {}\n", seed,
             std::thread::hardware_concurrency(), KESTRO_BENCH_BUILD_TYPE, loadavg());
  fmt::print("peers: {}\n", peer_versions());

  // The data twice from the same seed: the bytes must be equal.
  auto s = SteadyClock::now();
  const Generated g = generate(seed, std::max<std::size_t>(largest, 10000));
  const std::string first = g.bytes();
  const std::string second = generate(seed, std::max<std::size_t>(largest, 10000)).bytes();
  if (first != second) {
    fmt::print(stderr, "the generator gave different bytes for the same seed\n");
    return 1;
  }
  fmt::print("data: {} bytes, generated twice with equal bytes (blake3 {}), {:.1f} s\n", first.size(),
             kestro::blake3_hex(first).substr(0, 16), ms_since(s) / 1000.0);

  kestro::Runtime runtime(kestro::RuntimeOptions{2, 4, nullptr});
  kestro::shell::AppHandle app{runtime};
  const auto model = kestro::onnx_embed::model_of(app);
  model->warm_embedding_model(kestro::onnx_embed::embedding_model_dir());
  if (!model->loaded()) fmt::print("the in-process embedder could not load its model: no retrieval rows\n");

  if (only.contains("cache")) cache_row(g, rounds);
  if (only.contains("intent")) intent_row(g, rounds);
  for (const std::size_t n : sizes) {
    if (!only.contains("vault")) break;
    s = SteadyClock::now();
    Vault v = open_vault(fmt::format("vault{}", n));
    fill_chunks(v, g, n);
    fmt::print("vault of {} chunks written in {:.1f} s\n", n, ms_since(s) / 1000.0);
    if (n == sizes.front()) spelling_row(g, v, rounds);
    fulltext_rows(g, v, n, rounds);
    if (model->loaded()) retrieval_rows(g, v, n, app, rounds);
    v.pool->close();
    fs::remove_all(v.dir);
  }
  if (only.contains("web")) web_rows(std::min<std::size_t>(rounds, 50));
  if (only.contains("latency")) {
    s = SteadyClock::now();
    latency_row(g, rounds);
    fmt::print("answer latency measured in {:.1f} s\n", ms_since(s) / 1000.0);
  }
  if (only.contains("concurrency")) {
    s = SteadyClock::now();
    concurrency_rows(g, std::clamp<std::size_t>(rounds / 20, 1, 5));
    fmt::print("concurrency measured in {:.1f} s\n", ms_since(s) / 1000.0);
  }

  fmt::print("\n{} cores; build type {}; load during the run (1, 5, 15 min) {}; {:.0f} s in all\n",
             std::thread::hardware_concurrency(), KESTRO_BENCH_BUILD_TYPE, loadavg(), ms_since(run_start) / 1000.0);
  fmt::print("\n| row | ours p50 ms | peer p50 ms | ours / peer | notes |\n|---|---|---|---|---|\n");
  for (const auto& r : table) {
    fmt::print("| {} | {:.3f} | {:.3f} | {:.2f} | {} |\n", r.row, r.ours, r.peer, r.peer > 0 ? r.ours / r.peer : 0.0,
               r.note);
  }
  for (const auto& line : stage_lines) fmt::print("{}", line);
  fmt::print(
      "\nconcurrency (fakes that answer at once; one question in five a Search question, its vault locked; median of "
      "the "
      "rounds):\n| questions | per second | rounds | failed | waits under a memory lock | locks (named) |\n"
      "|---|---|---|---|---|---|\n");
  for (const auto& line : concurrency_lines) fmt::print("{}", line);
  return 0;
}
