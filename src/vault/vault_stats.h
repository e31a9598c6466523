// The vault's counters: for the vault view (vault_get_stats) the live
// documents, their chunks and size, how many of those chunks have a vector,
// and whether the vector table exists; for the assistant's inventory answer
// also the documents of each connector source. Blocking: single statements
// on the pool, one after another; nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  return json::record<VaultStats>("VaultStats", json::field("total_documents", &VaultStats::total_documents),
                                  json::field("total_chunks", &VaultStats::total_chunks),
                                  json::field("total_size_bytes", &VaultStats::total_size_bytes),
                                  json::field("indexed_count", &VaultStats::indexed_count),
                                  json::field("vec_available", &VaultStats::vec_available));
}

// The three live counts fail with the database error's own text; the vector
// count and the table test fall back to 0 and false.
Result<VaultStats> vault_get_stats(const db::DbPool& pool);

// The documents of one connector source in `vault_documents`, the source as
// stored.
struct SourceCount {
  std::string source;
  std::int64_t documents = 0;
  friend bool operator==(const SourceCount&, const SourceCount&) = default;
};
// Every source, most documents first; a failed read gives none.
std::vector<SourceCount> vault_source_counts(const db::DbPool& pool);

// The file names of the live documents in name order; a failed read gives
// none.
std::vector<std::string> live_document_names(const db::DbPool& pool);

}  // namespace kestro::vault
