// For the routing tests: the kinds of the routing's learning events
// ("intent_…") recorded so far, oldest first, once there are at least `n`
// (detached tasks write them; a bounded wait).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/sqlite.h"
#include "tests/support/wait.h"

namespace kestro::query {

inline std::vector<std::string> intent_event_kinds(const db::DbPool& pool, std::size_t n) {
  std::vector<std::string> kinds;
  EXPECT_TRUE(testing::eventually([&] {
    kinds.clear();
    auto connection = pool.acquire();
    if (!connection) return false;
    auto rows = (*connection)
                    ->query(
                        "SELECT kind FROM learning_events "
                        "WHERE kind IN ('intent_sync', 'intent_knn', 'intent_default') ORDER BY id");
    if (!rows) return false;
    for (const auto& row : *rows) kinds.push_back(row.text("kind").value_or("?"));
    return kinds.size() >= n;
  })) << "fewer than "
      << n << " routing events";
  return kinds;
}

}  // namespace kestro::query
