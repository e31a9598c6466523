// Small helpers of tests that watch other threads: the bounded wait of
// eventually.h, and a count of a text's occurrences (log lines).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/support/eventually.h"

namespace kestro::testing {

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kestro::testing
