// The semantic cache on a migrated vault database, its embeddings from the
// fake Ollama on loopback under a manual clock.
#include "query/semantic/cache.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3.h"
#include "base/clock.h"
#include "base/json/record.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::query_semantic {
namespace {

using namespace std::chrono_literals;
using testing::FakeOllama;

struct Cache {
  testing::TempDir dir;
  std::shared_ptr<db::DbPool> pool = testing::migrated_test_pool(dir / "vault.db");

  // Inserts directly rather than through store_semantic_cache_entry, because the tests need to
  // choose the creation time and to store vectors that the normal path would not write. The
  // question text is a fixed 'q', which the lookup doesn't read.
  void add(std::string_view hash, std::string_view vector_json, std::string_view answer, std::string_view created) {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        (*connection)
            ->execute("INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response, created_at) "
                      "VALUES (?1, ?2, 'q', ?3, ?4)",
                      std::string(hash), std::string(vector_json), std::string(answer), std::string(created)));
  }

  // `columns` is one SQL expression, returned as text per row in order of insertion. Joining with
  // || gives NULL as soon as one part is NULL, so nullable columns need COALESCE to keep the rest
  // readable.
  std::vector<std::string> rows(std::string_view columns) {
    auto connection = pool->acquire();
    EXPECT_TRUE(connection);
    auto rows = (*connection)->query("SELECT " + std::string(columns) + " AS v FROM semantic_cache ORDER BY id");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& row : rows ? *rows : std::vector<db::Row>{}) out.push_back(row.text("v").value_or("NULL"));
    return out;
  }
};

std::string json_of(const std::vector<float>& v) { return json::write(v); }

TEST(SemanticCacheTest, TheNewestCloseRowWinsAndOddVectorsNeverMatch) {
  Cache cache;
  const std::vector<float> query = FakeOllama::axis_vector();
  // The start of the question's own vector, so the different length is what keeps it from
  // matching.
  const std::vector<float> short_one(query.begin(), query.begin() + 384);
  cache.add("old", json_of(FakeOllama::vector_at_similarity(0.99f)), "older, closer", "2026-01-01 00:00:00");
  // The white space around the array is allowed in JSON and must not make the row unreadable.
  cache.add("new", " " + json_of(FakeOllama::vector_at_similarity(0.96f)) + "\n", "newer, close enough",
            "2026-01-02 00:00:00");
  // Newer still, but none of them can match.
  cache.add("far", json_of(FakeOllama::vector_at_similarity(0.94f)), "too far", "2026-01-03 00:00:00");
  // This row and the zero one are read but compare as 0. The next three are no usable vectors: two
  // can't be read as numbers, and the empty one has no length. All share one date, since their
  // order doesn't matter when none may match.
  cache.add("short", json_of(short_one), "other length", "2026-01-03 00:00:00");
  cache.add("zero", json_of(std::vector<float>(query.size(), 0.0f)), "zero", "2026-01-03 00:00:00");
  cache.add("null", "[1.0,null]", "holds null", "2026-01-03 00:00:00");
  cache.add("text", "not json", "unreadable", "2026-01-03 00:00:00");
  cache.add("empty", "[]", "empty", "2026-01-03 00:00:00");
  // Rows that can't match come first in the order and must be passed over, not end the search.
  // Then 0.96 wins over the older 0.99.
  EXPECT_EQ(lookup_semantic_cache(*cache.pool, query), "newer, close enough");
  // An all-zero question vector matches nothing.
  EXPECT_EQ(lookup_semantic_cache(*cache.pool, std::vector<float>(query.size(), 0.0f)), std::nullopt);

  // Only the newest 200 rows take part.
  for (int i = 0; i < 200; ++i) {
    // The 200 later rows fill the whole window, so the two good rows are no longer read. A vector
    // of one number can't match by itself.
    cache.add("filler" + std::to_string(i), "[1.0]", "filler", "2026-02-01 00:00:00");
  }
  EXPECT_EQ(lookup_semantic_cache(*cache.pool, query), std::nullopt);
}

TEST(SemanticCacheTest, TheFirstRowOfAQuestionStaysAndHitsCountItsExactText) {
  Cache cache;
  const std::string hash = blake3_hex("tell me a joke");
  // The odd values pin the stored form: a tiny number keeps its exponent, and infinity, which JSON
  // can't express, becomes null. As the "[1.0,null]" row above shows, such a vector is never
  // matched.
  ASSERT_TRUE(store_semantic_cache_entry(*cache.pool, hash, "tell me a joke",
                                         {0.1f, 2.0f, -3.25e-7f, std::numeric_limits<float>::infinity()}, "first",
                                         "model-a"));
  // Storing the same hash again reports success, but the first vector, answer and model all stay.
  ASSERT_TRUE(store_semantic_cache_entry(*cache.pool, hash, "tell me a joke", {1.0f}, "second", "model-b"));
  EXPECT_EQ(cache.rows("query_hash || '|' || query_embedding || '|' || query_text || '|' || response || '|' || "
                       "model_used || '|' || hit_count || '|' || COALESCE(last_hit_at, 'never')"),
            std::vector<std::string>{hash + "|[0.1,2.0,-3.25e-7,null]|tell me a joke|first|model-a|0|never"});

  // One capital letter changes the hash, so nothing is counted, yet the call succeeds.
  ASSERT_TRUE(record_semantic_cache_hit(*cache.pool, "Tell me a joke"));  // another text: no row
  EXPECT_EQ(cache.rows("hit_count || ''"), std::vector<std::string>{"0"});
  ASSERT_TRUE(record_semantic_cache_hit(*cache.pool, "tell me a joke"));
  EXPECT_EQ(cache.rows("hit_count || '|' || (last_hit_at IS NOT NULL)"), std::vector<std::string>{"1|1"});
}

TEST(SemanticCacheTest, TheEmbeddingComesFromOllamaWithinEightSeconds) {
  FakeOllama ollama;
  // Set before the first embedding call, so that requests go to the fake server.
  testing::ScopedEnv host("OLLAMA_HOST", ollama.host());
  ManualClock clock;
  Runtime runtime({.scheduler = &clock});
  EXPECT_EQ(cache_embedding(runtime, "tell me a joke"), FakeOllama::embedding_of("tell me a joke"));
  EXPECT_EQ(ollama.embed_inputs(), std::vector<std::string>{"tell me a joke"});
  const auto body = json::parse(ollama.requests().back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"].dump(), R"("nomic-embed-text")");

  // A server error, an unreadable body and an unreachable server all end the same way: no
  // embedding, and no error for the caller to handle.
  for (testing::EmbedMode mode :
       {testing::EmbedMode::kStatus500, testing::EmbedMode::kNotJson, testing::EmbedMode::kDown}) {
    ollama.set_embed_mode(mode);
    EXPECT_EQ(cache_embedding(runtime, "tell me a joke"), std::nullopt);
  }

  ollama.set_embed_mode(testing::EmbedMode::kSlow);
  // Counted before the thread starts, so the loop below can't miss the new request and waits until
  // it has arrived before time moves.
  const std::size_t before = ollama.embed_requests();
  auto slow = std::async(std::launch::async, [&] { return cache_embedding(runtime, "slow"); });
  while (ollama.embed_requests() == before) std::this_thread::sleep_for(5ms);
  // At 7,999 ms the call must still be waiting; the one millisecond added afterwards reaches the
  // limit exactly and ends it.
  clock.advance(kCacheEmbedLimit - 1ms);
  EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(slow.get(), std::nullopt);
}

}  // namespace
}  // namespace kestro::query_semantic
