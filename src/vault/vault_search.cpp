/*
 * Answers a text query with ranked vault chunks and their sources, in a chain of callbacks. The
 * query is embedded first, then searched by vector and by full text, the two lists are fused, and
 * the sources of the surviving hits are looked up on the blocking pool. A failed embedding, a
 * damaged database or an empty fusion ends the chain early, and the outcome goes to done.
 */
#include "vault/vault_search.h"

#include <memory>
#include <utility>

#include "core/vault-engine/onnx_embed.h"

namespace kestro::vault {

using search::ChunkHits;

// The outer loop follows the fused list, so the ranking survives whatever order the rows arrive
// in: hits 7, 3 with rows 3, 7 give 7, 3. A hit without a source row is dropped.
std::vector<VaultChunkHit> assemble_vault_hits(ChunkHits fused, const std::vector<ChunkSourceRow>& rows) {
  std::vector<VaultChunkHit> out;
  out.reserve(fused.size());
  for (auto& hit : fused) {
    for (const auto& row : rows) {
      if (row.chunk_id != hit.id) continue;
      out.push_back(make_vault_chunk_hit(hit.id, std::move(hit.content), row));
      // Stopping at the first match also keeps the content from being moved out twice.
      break;
    }
  }
  return out;
}

void vault_search(const shell::AppHandle& app, const db::DbPool& pool, std::string query,
                  std::function<void(Result<std::vector<VaultChunkHit>>)> done) {
  auto model = onnx_embed::model_of(app);
  // The captures are copies because the callback can run after vault_search has returned.
  model->embed_text_onnx(query, [app, pool, query, done = std::move(done)](Result<onnx_embed::Embedding> embedding) {
    if (!embedding) {
      done(fail("Embedding failed: " + embedding.error().message));
      return;
    }
    Runtime& runtime = app.runtime();
    search::hybrid_chunk_search(runtime, pool, std::move(*embedding), kVaultSearchCandidates, query,
                                kVaultSearchCandidates, [&runtime, pool, done](search::HybridHits hits) {
                                  // Either half may have met a damaged page and
                                  // kept only what it read before it.
                                  if (Status intact = pool.damage().intact(); !intact) {
                                    done(fail(std::move(intact).error()));
                                    return;
                                  }
                                  // Without a full-text result an empty list takes its place, and
                                  // the vector hits are fused alone.
                                  const ChunkHits fulltext = hits.fulltext ? std::move(*hits.fulltext) : ChunkHits{};
                                  ChunkHits fused =
                                      search::fuse_ranked_lists(hits.vector_hits, fulltext, kVaultSearchHits, 0.0);
                                  // Finding nothing is a success with no hits, and it skips the
                                  // source lookup.
                                  if (fused.empty()) {
                                    done(std::vector<VaultChunkHit>{});
                                    return;
                                  }
                                  runtime.spawn_blocking(
                                      [pool, fused = std::move(fused)]() mutable -> Result<std::vector<VaultChunkHit>> {
                                        // The ids are copied out before fused is moved into the
                                        // assembly below.
                                        std::vector<std::int64_t> ids;
                                        ids.reserve(fused.size());
                                        for (const auto& hit : fused) ids.push_back(hit.id);
                                        auto rows = lookup_chunk_sources(pool, ids);
                                        if (!rows)
                                          return fail(db::prefixed_error("Citation resolution failed: ", rows.error()));
                                        return assemble_vault_hits(std::move(fused), *rows);
                                      },
                                      done);
                                });
  });
}

}  // namespace kestro::vault
