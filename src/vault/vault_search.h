// The vault view's search box (vault_search): the query embedded in
// process, the vector and full-text searches over live chunks run together,
// their rankings fused, and the ten best chunks resolved to their documents
// in one lookup. Nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "db/pool.h"
#include "shell/app_handle.h"
#include "vault/chunk_hit.h"

namespace kestro::vault {

inline constexpr std::int32_t kVaultSearchHits = 10;
// Candidates each half of the search fetches.
inline constexpr std::int32_t kVaultSearchCandidates = 2 * kVaultSearchHits;

// Answers once, on a task thread: the hits best first, or "Embedding
// failed: " + the embedder's message, or "Citation resolution failed: " +
// the lookup's database error, or db::kVaultDamaged when a read met a
// damaged file (never the hits read before it). A failed full-text half
// counts as no full-text hits; a fused chunk whose row has gone is left out.
// The fused hits in fused order, each completed from the first source row
// of its chunk; a hit without a row is left out.
std::vector<VaultChunkHit> assemble_vault_hits(std::vector<search::ChunkHit> fused,
                                               const std::vector<ChunkSourceRow>& rows);

void vault_search(const shell::AppHandle& app, const db::DbPool& pool, std::string query,
                  std::function<void(Result<std::vector<VaultChunkHit>>)> done);

}  // namespace kestro::vault
