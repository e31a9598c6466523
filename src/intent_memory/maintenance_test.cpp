/*
 * Drives the start-up upkeep against a fake embedding server, a test database and a clock moved by
 * hand, and reads the effect from the rows, the log and the number of requests. Pauses pass only
 * when a test advances the clock, so forty attempts do not cost ten real minutes. The work itself
 * runs on other threads, so tests of the task poll for a state instead of expecting it at once;
 * the last two call the decay or a seeding attempt directly.
 */
#include "intent_memory/maintenance.h"

#include <thread>

#include <gtest/gtest.h>

#include "intent_memory/seed_examples.h"
#include "net/http_client.h"
#include "tests/support/intent_test_fixture.h"

namespace kestro::intent_memory {
namespace {

using test::EmbedMode;
using test::eventually;
using namespace std::chrono_literals;

class Maintenance : public test::IntentMemoryFixture {
 protected:
  // The start-up task; `ended_` is set once it has ended.
  void start() {
    *ended_ = false;
    // The callback holds its own share of the flag, so it can still set it when the test object is
    // already gone.
    run_intent_memory_maintenance(runtime_, pool_, [ended = ended_] { *ended = true; });
  }
  bool ended() const { return ended_->load(); }
  // Waits for the task to end without moving the clock (a request's
  // time-out runs on it too).
  bool wait_end() {
    return eventually([&] { return ended(); });
  }
  // Lets each 15-second pause pass until the task ends (for a server whose
  // requests fail at once).
  bool drive_to_end() {
    return eventually([&] {
      if (ended()) return true;
      // Moves the clock only once a pause is waiting on it; time advanced before the timer is set
      // would not count towards the pause.
      if (clock_.pending_timers() > 0) clock_.advance(kSeedRetryPause);
      return false;
    });
  }
  std::size_t seed_rows() const {
    return static_cast<std::size_t>(number("SELECT COUNT(*) AS n FROM intent_memory WHERE source = 'seed'"));
  }

  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Maintenance, AnEmptyTableGetsEverySeedInOrderAndTheNextStartAddsNothing) {
  start();
  ASSERT_TRUE(wait_end()) << log_text();
  const auto seeds = rows(
      "SELECT query_text, intent, source, confidence, hit_count, last_used_at, length(embedding) AS bytes "
      "FROM intent_memory ORDER BY id");
  ASSERT_EQ(seeds.size(), 68u);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const auto& row = seeds[i];
    EXPECT_EQ(row.text("query_text"), std::string(SEED_EXAMPLES[i].query)) << i;
    // The built-in list holds its 48 Chat examples first and then 20 Search examples, and the ids
    // follow that order.
    EXPECT_EQ(row.text("intent"), i < 48 ? "Chat" : "Search") << i;
    EXPECT_EQ(row.text("source"), "seed");
    EXPECT_EQ(row.real("confidence"), 0.5);
    EXPECT_EQ(row.integer("hit_count"), 0);
    // Two layers: the outer one tells whether the column could be read, the inner one whether it
    // holds a value. A seed that was never hit has null here.
    auto last_used = row.optional_text("last_used_at");
    ASSERT_TRUE(last_used);
    EXPECT_FALSE(last_used->has_value());
    EXPECT_EQ(row.integer("bytes"), 768 * 4);  // the vector as the server gave it
  }
  EXPECT_EQ(SEED_EXAMPLES[0].query, "how does inflation work?");
  EXPECT_EQ(SEED_EXAMPLES[47].query, "and then what?");
  EXPECT_EQ(SEED_EXAMPLES[48].query, "what is the current bitcoin price?");
  EXPECT_EQ(SEED_EXAMPLES[67].query, "is this still valid?");
  EXPECT_TRUE(logged("[intent_memory] seeding 68 missing examples …")) << log_text();
  EXPECT_TRUE(logged("[intent_memory] seeded 68 examples")) << log_text();
  // The decay runs first.
  EXPECT_LT(log_text().find("[intent_memory] decay:"), log_text().find("[intent_memory] seeding"));

  start();
  ASSERT_TRUE(wait_end());
  // Still the 68 requests of the first start: the second found all seeds stored and embedded
  // nothing.
  EXPECT_EQ(ollama_.embed_requests(), 68u);
  EXPECT_EQ(seed_rows(), 68u);
  EXPECT_TRUE(logged("[intent_memory] all 68 seeds present")) << log_text();
}

TEST_F(Maintenance, AnEmbeddingServerLostMidwayIsRetriedFifteenSecondsLater) {
  // Five requests are answered and the sixth fails.
  ollama_.set_embed_mode(EmbedMode::kDown, /*after=*/5);
  start();
  ASSERT_TRUE(eventually([&] { return logged("[intent_memory] seeded 5 / 68 — embeddings unavailable, will retry"); }))
      << log_text();
  EXPECT_EQ(seed_rows(), 5u);
  ollama_.set_embed_mode(EmbedMode::kVectors);
  // The record is written before the pause begins, so the test waits for the timer too; otherwise
  // the clock could move before there is a pause to shorten.
  ASSERT_TRUE(eventually([&] { return clock_.pending_timers() > 0; }));
  const std::size_t sent = ollama_.embed_requests();
  clock_.advance(kSeedRetryPause - 1s);
  // Real time, to give a request sent too early the chance to arrive and be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ollama_.embed_requests(), sent);  // nothing before the pause is over
  clock_.advance(1s);
  ASSERT_TRUE(wait_end()) << log_text();
  // 68 less the five rows that the first attempt left.
  EXPECT_TRUE(logged("[intent_memory] seeding 63 missing examples …")) << log_text();
  EXPECT_TRUE(logged("[intent_memory] seeded 63 examples")) << log_text();
  EXPECT_EQ(seed_rows(), 68u);
  // As many different texts as rows, so the second attempt inserted no seed twice.
  EXPECT_EQ(number("SELECT COUNT(DISTINCT query_text) AS n FROM intent_memory"), 68);
}

TEST_F(Maintenance, WithTheServerDownTheTaskEndsAfterItsFortiethAttempt) {
  ollama_.set_embed_mode(EmbedMode::kDown);
  start();
  ASSERT_TRUE(drive_to_end()) << log_text();
  // A dropped connection may be tried again on a fresh one by the client, or
  // fail before it reaches the fake: the attempts are counted in the log.
  EXPECT_EQ(log_count("[intent_memory] seeded 0 / 68 — embeddings unavailable, will retry"), 40u);
  // A retry repeats the seeding alone, not the decay.
  EXPECT_EQ(log_count("[intent_memory] decay:"), 1u);
  EXPECT_EQ(seed_rows(), 0u);
}

TEST_F(Maintenance, ALearnedRowWithASeedsTextDoesNotCountAsThatSeed) {
  add_example("hello", {1.0f}, "llm", 0.9);
  add_example("thanks", {1.0f}, "thumbs_up", 0.9);
  // Guards the premise: if the built-in list no longer had this text, the count of two below would
  // mean nothing.
  ASSERT_EQ(std::string(SEED_EXAMPLES[20].query), "hello");
  start();
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(seed_rows(), 68u);
  // The learned row and the seed, side by side.
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM intent_memory WHERE query_text = 'hello'"), 2);
}

TEST_F(Maintenance, DecayAgesAndCullsLearnedRowsOnlyAndReportsEachStatement) {
  // The ages sit one day either side of the limits. The first two rows are past 60 days, so both
  // are aged, and the second is then deleted as never hit. The third is new but below 0.1, the
  // fourth is a day too young, and the seed would meet each condition but for its source.
  const auto aged = add_example("aged", {1.0f}, "llm", 0.8, "-61 days");
  const auto stale = add_example("stale", {1.0f}, "thumbs_up", 0.8, "-181 days");
  const auto weak = add_example("weak", {1.0f}, "llm", 0.05);
  const auto kept = add_example("kept", {1.0f}, "llm", 0.8, "-59 days");
  const auto old_seed = add_example("old seed", {1.0f}, "seed", 0.05, "-400 days");
  decay_intent_memory(*pool_);
  EXPECT_DOUBLE_EQ(confidence_of(aged), 0.8 * 0.97);
  EXPECT_EQ(source_of(stale), "(deleted)");
  EXPECT_EQ(source_of(weak), "(deleted)");
  // Compared exactly, as no statement wrote to this row; the aged value above was multiplied by
  // the database.
  EXPECT_EQ(confidence_of(kept), 0.8);
  EXPECT_EQ(confidence_of(old_seed), 0.05);
  EXPECT_TRUE(logged("[intent_memory] decay: age_updated=Ok(2) culled_stale=Ok(1) culled_low=Ok(1)")) << log_text();

  // A hit keeps an old learned row; it still ages at every start.
  exec("UPDATE intent_memory SET hit_count = 3, created_at = datetime('now', '-200 days') WHERE id = " +
       std::to_string(aged));
  decay_intent_memory(*pool_);
  // 0.8 · 0.97 · 0.97 = 0.75272. At 200 days only its hits keep the row from being deleted as
  // stale.
  EXPECT_DOUBLE_EQ(confidence_of(aged), 0.8 * 0.97 * 0.97);
  EXPECT_TRUE(logged("[intent_memory] decay: age_updated=Ok(1) culled_stale=Ok(0) culled_low=Ok(0)")) << log_text();
}

TEST_F(Maintenance, ADatabaseThatFailsShowsInTheRecordsAndSeedingRetries) {
  pool_->close();
  decay_intent_memory(*pool_);
  // The first failure does not stop the other two statements, so each reports its own.
  EXPECT_EQ(log_count("Err("), 3u) << log_text();
  net::HttpClient client(net::HttpClientOptions{.scheduler = &clock_});
  EXPECT_EQ(seed_intent_memory(*pool_, client), SeedOutcome::kRetry);
  EXPECT_TRUE(logged("[intent_memory] seed check failed: ")) << log_text();
  // The stored seeds are read before anything is embedded, so a database that fails costs no
  // request.
  EXPECT_EQ(ollama_.embed_requests(), 0u);
}

}  // namespace
}  // namespace kestro::intent_memory
