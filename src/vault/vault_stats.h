// The vault view's counters (vault_get_stats): live documents, their chunks
// and size, how many of those chunks have a vector, and whether the vector
// table exists. Blocking: five single-value statements on the pool, one
// after another; nothing is written.
#pragma once

#include <cstdint>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::vault {

struct VaultStats {
  std::int64_t total_documents = 0;
  std::int64_t total_chunks = 0;
  std::int64_t total_size_bytes = 0;
  std::int64_t indexed_count = 0;  // chunks of live documents with a vector
  bool vec_available = false;      // the vector table exists
  friend bool operator==(const VaultStats&, const VaultStats&) = default;
};

constexpr auto json_fields(json::Tag<VaultStats>) {
  return json::record<VaultStats>(
      "VaultStats", json::field("total_documents", &VaultStats::total_documents),
      json::field("total_chunks", &VaultStats::total_chunks),
      json::field("total_size_bytes", &VaultStats::total_size_bytes),
      json::field("indexed_count", &VaultStats::indexed_count),
      json::field("vec_available", &VaultStats::vec_available));
}

// The three live counts fail with the database error's own text; the vector
// count and the table test fall back to 0 and false.
Result<VaultStats> vault_get_stats(const db::DbPool& pool);

}  // namespace kestro::vault
