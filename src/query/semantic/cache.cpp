/*
 * Answers a question from an earlier one by comparing embedding vectors, and keeps the table
 * behind it. A question that qualifies is embedded first; that vector serves both the lookup and,
 * after a miss, the stored row. Lookup goes by similarity, while storing and hit counting go by
 * the hash of the question text, so the hash given when storing must be the BLAKE3 hex of the
 * corrected query for later hits to be counted.
 */
#include "query/semantic/cache.h"

#include <utility>

#include "base/blake3.h"
#include "base/json/record.h"
#include "base/log.h"
#include "intent_memory/intent_rows.h"
#include "intent_memory/ollama_embed.h"
#include "metrics/learning_events.h"
#include "net/http_client.h"

namespace kestro::query_semantic {
namespace {

constexpr std::string_view kPipelineLogTarget = "kestro_desktop::query::pipeline";

constexpr std::string_view kNewestRowsSql =
    "SELECT query_embedding, response FROM semantic_cache\n"
    "                 ORDER BY created_at DESC LIMIT 200";
constexpr std::string_view kStoreSql =
    "INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response, model_used)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "         ON CONFLICT(query_hash) DO NOTHING";
constexpr std::string_view kHitSql =
    "UPDATE semantic_cache SET hit_count = hit_count + 1, last_hit_at = CURRENT_TIMESTAMP\n"
    "                     WHERE query_hash = ?1";

}  // namespace

bool consults_semantic_cache(bool chat_intent, bool follow_up, bool has_history, bool has_image) {
  // A follow-up is barred only when the session has history, since its meaning then depends on
  // earlier messages that the cache doesn't compare.
  return chat_intent && !(follow_up && has_history) && !has_image;
}

std::optional<CacheEmbedding> cache_embedding(Runtime& runtime, std::string_view corrected_query) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &runtime.scheduler()});
  return intent_memory::embed_with_ollama(client, corrected_query, kCacheEmbedLimit);
}

std::optional<std::string> lookup_semantic_cache(const db::DbPool& pool, const CacheEmbedding& embedding,
                                                 float threshold) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  auto rows = (*connection)->query(kNewestRowsSql);
  if (!rows) return std::nullopt;
  for (const db::Row& row : *rows) {
    // A missing or unreadable vector skips its row, so one bad row can't hide older good ones.
    auto stored = json::read<std::vector<float>>(row.text("query_embedding").value_or(""));
    if (!stored) continue;
    // Returns at the first row that reaches the threshold, not the best: with 0.96 newer than
    // 0.99, the 0.96 row answers.
    if (intent_memory::cosine_similarity(*stored, embedding) >= threshold) return row.text("response").value_or("");
  }
  return std::nullopt;
}

// The hit count runs later on a blocking thread, so its job owns copies of the pool and the query
// text; the view might be gone by then. Its status is dropped, as the answer is already found.
std::optional<std::string> consult_semantic_cache(Runtime& runtime, const db::DbPool& pool,
                                                  std::string_view corrected_query, const CacheEmbedding& embedding) {
  std::optional<std::string> answer = lookup_semantic_cache(pool, embedding);
  if (!answer) {
    metrics::spawn_learning_event(runtime, pool, std::string(kCacheMissEvent));
    return std::nullopt;
  }
  metrics::spawn_learning_event(runtime, pool, std::string(kCacheHitEvent));
  log::info(kPipelineLogTarget, "[déjà-vu] semantic cache hit for query len={}", corrected_query.size());
  (void)runtime.post_blocking(
      [pool, query = std::string(corrected_query)] { (void)record_semantic_cache_hit(pool, query); });
  return answer;
}

Status store_semantic_cache_entry(const db::DbPool& pool, std::string_view query_hash, std::string_view query,
                                  const CacheEmbedding& embedding, std::string_view answer, std::string_view model) {
  KESTRO_TRY(auto connection, pool.acquire());
  // A duplicate hash leaves the old row untouched and still returns success.
  KESTRO_TRY_STATUS(connection->execute(kStoreSql, std::string(query_hash), json::write(embedding), std::string(query),
                                        std::string(answer), std::string(model)));
  return ok();
}

Status record_semantic_cache_hit(const db::DbPool& pool, std::string_view corrected_query) {
  KESTRO_TRY(auto connection, pool.acquire());
  // A hit through different wording has another hash, updates no row and still succeeds.
  KESTRO_TRY_STATUS(connection->execute(kHitSql, blake3_hex(corrected_query)));
  return ok();
}

}  // namespace kestro::query_semantic
