// Small helpers the benchmarks share: a failed setup step ends the run with
// its error text, latencies are summarised as p50 and p99, and synthetic
// chunk texts are drawn from made-up words with a common and a very common
// test term.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/result.h"
#include "db/sqlite.h"

namespace kestro::bench {

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `write(i)` for i in [0, n) in transactions of 20,000 with a large
// page cache, then sets the connection's page cache back to
// `page_cache_kib`. One transaction of a million rows keeps every changed
// page in the log, and each read of one then searches the whole log.
template <class Write>
void write_in_transactions(db::Connection& c, std::size_t n, std::size_t page_cache_kib, const Write& write) {
  must(c.execute_batch("PRAGMA cache_size = -524288"), "page cache");
  constexpr std::size_t kPerTransaction = 20000;
  for (std::size_t from = 0; from < n; from += kPerTransaction) {
    auto tx = must(db::Transaction::begin(c), "begin");
    for (std::size_t i = from; i < std::min(n, from + kPerTransaction); ++i) write(i);
    must(tx.commit(), "commit");
  }
  must(c.execute_batch(fmt::format("PRAGMA cache_size = -{}", page_cache_kib)), "page cache");
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)]};
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The terms a benchmark searches for: in a few chunks, in about 1 % and in
// about half of them.
struct TestTerms {
  std::string_view rare, common, very_common;
};

// The generated vaults' text, the same in every benchmark: words per chunk,
// the made-up vocabulary, and the three terms the searches look for.
inline constexpr std::size_t kWordsPerChunk = 30;
inline constexpr std::size_t kVocabulary = 2000;
inline constexpr TestTerms kTestTerms{"zephyr", "harbour", "report"};

// `count` made-up lower-case words of 4 to 9 letters, none equal to a term.
inline std::vector<std::string> made_up_words(std::mt19937& rng, std::size_t count, const TestTerms& terms) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(4, 9);
  std::set<std::string> seen{std::string(terms.rare), std::string(terms.common), std::string(terms.very_common)};
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string w;
    for (int i = length(rng); i > 0; --i) w += static_cast<char>(letter(rng));
    if (seen.insert(w).second) words.push_back(std::move(w));
  }
  return words;
}

// `n` texts of `words_per_chunk` words each, the common term added to about
// 1 % of them and the very common one to about half; the caller places the
// rare term.
inline std::vector<std::string> chunk_texts(std::size_t n, std::mt19937& rng, const std::vector<std::string>& words,
                                            std::size_t words_per_chunk, const TestTerms& terms) {
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::vector<std::string> texts(n);
  for (auto& t : texts) {
    for (std::size_t w = 0; w < words_per_chunk; ++w) {
      if (w) t += ' ';
      t += words[pick(rng)];
    }
    if (chance(rng) < 0.01) t += fmt::format(" {}", terms.common);
    if (chance(rng) < 0.5) t += fmt::format(" {}.", terms.very_common);
  }
  return texts;
}

}  // namespace kestro::bench
