// Small helpers the benchmarks share: a failed setup step ends the run with
// its error text, and latencies are summarised as p50 and p99.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/result.h"

namespace kestro::bench {

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)]};
}

}  // namespace kestro::bench
