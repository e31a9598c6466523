/*
 * Tests the recording functions and the roll-up against the harness's database, mostly through the
 * registered commands and their exact reply text. Helpers add rows, run raw SQL and count what was
 * stored. The last test uses a runtime of its own with a single blocking thread, so that the order
 * of the detached work is known.
 */
#include "metrics/learning_events.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

#include "tests/support/command_harness.h"

namespace kestro::metrics {
namespace {

// The full reply when nothing is counted, compared byte for byte, so key order and the nulls are
// checked as well.
constexpr std::string_view kNothingCounted =
    R"({"counts":{"cache_hit":0,"cache_miss":0,"intent_default":0,"intent_knn":0,"intent_llm":0,)"
    R"("intent_llm_timeout":0,"intent_sync":0,"regenerate":0,"response":0,"thumb_down":0,"thumb_up":0},)"
    R"("rates":{"intent_memory_hit_rate":null,"regenerate_rate":null,"semantic_cache_hit_rate":null,)"
    R"("thumbs_up_ratio":null},"window_days":7})";

class LearningEventsTest : public ::testing::Test {
 protected:
  // The commands must be registered first, since answer() reaches them by name.
  void SetUp() override { ASSERT_TRUE(register_metrics_commands(harness_.commands())); }

  std::string answer(const std::string& name, const std::string& args = "{}") { return harness_.answer(name, args); }
  json::Value metrics() { return *json::parse(answer("get_learning_metrics")); }
  void sql(const std::string& statement) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE((*c)->execute_batch(statement)) << statement;
  }
  void add(const std::string& kind, int times) {
    for (int i = 0; i < times; ++i) insert_learning_event(harness_.pool(), kind);
  }
  // The default condition "1" is true for every row, so rows() counts the whole table.
  std::int64_t rows(const std::string& where = "1") {
    auto c = harness_.pool().acquire();
    auto row = (*c)->query_one("SELECT COUNT(*) AS n FROM learning_events WHERE " + where);
    // A missing value becomes -1, which no expected count can equal.
    return (*row)->integer("n").value_or(-1);
  }

  testing::CommandHarness harness_;
};

TEST_F(LearningEventsTest, AnEmptyTableGivesZeroCountsAndNullRatesInByteOrder) {
  EXPECT_EQ(answer("get_learning_metrics"), kNothingCounted);
}

TEST_F(LearningEventsTest, RatesFollowTheirCountsAndImplicitFeedbackChangesNothing) {
  // Each case names the events to add and one rate to check. In the first, 3 / (3 + 1) = 0.75
  // because the 5 sync events do not count; nullptr stands for a rate whose denominator is 0.
  struct Case {
    std::map<std::string, int> events;
    std::string rate;
    json::Value expected;
  } cases[] = {
      {{{"intent_knn", 3}, {"intent_default", 1}, {"intent_sync", 5}}, "intent_memory_hit_rate", 0.75},
      {{{"intent_knn", 1}, {"intent_llm", 1}, {"intent_llm_timeout", 2}}, "intent_memory_hit_rate", 0.25},
      {{{"intent_sync", 4}}, "intent_memory_hit_rate", nullptr},
      {{{"response", 2}, {"regenerate", 3}}, "regenerate_rate", 1.5},
      {{{"regenerate", 3}}, "regenerate_rate", nullptr},
      {{{"cache_hit", 1}, {"cache_miss", 3}}, "semantic_cache_hit_rate", 0.25},
      {{{"thumb_up", 1}, {"thumb_down", 1}, {"implicit_pos", 4}, {"implicit_neg", 7}}, "thumbs_up_ratio", 0.5},
  };
  for (const auto& c : cases) {
    // Clears the previous case's rows, which would otherwise shift this case's counts.
    sql("DELETE FROM learning_events");
    for (const auto& [kind, times] : c.events) add(kind, times);
    const json::Value m = metrics();
    EXPECT_EQ(m["rates"][c.rate], c.expected) << c.rate << " " << m.dump();
    for (const auto& [kind, times] : c.events) {
      // Implicit kinds must be absent from the counts altogether, not present with 0.
      const bool counted = kind.rfind("implicit_", 0) != 0;
      EXPECT_EQ(m["counts"].find(kind) != nullptr, counted) << kind;
      if (counted) {
        EXPECT_EQ(m["counts"][kind].as_i64(), times) << kind;
      }
    }
  }
  // With implicit events alone, the reply must be identical to that of an empty table.
  sql("DELETE FROM learning_events");
  add("implicit_pos", 2);
  add("implicit_neg", 2);
  EXPECT_EQ(answer("get_learning_metrics"), kNothingCounted);
}

TEST_F(LearningEventsTest, TheWindowIsTheLastSevenDaysWithItsStartIncluded) {
  // Stamps are taken against one reading of the database clock; a run that
  // straddles a change of second is repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    sql("DELETE FROM learning_events");
    // One stored clock reading serves as the base for all four rows: exactly 7 days old, one
    // second older than that, 8 days old, and now.
    sql("CREATE TABLE IF NOT EXISTS t0 (now TEXT); DELETE FROM t0; INSERT INTO t0 VALUES (datetime('now'));"
        "INSERT INTO learning_events (kind, occurred_at) SELECT 'response', datetime(now, '-7 days') FROM t0;"
        "INSERT INTO learning_events (kind, occurred_at) SELECT 'response', datetime(now, '-7 days', '-1 seconds') "
        "FROM t0;"
        "INSERT INTO learning_events (kind, occurred_at) SELECT 'response', datetime(now, '-8 days') FROM t0;"
        "INSERT INTO learning_events (kind, occurred_at) SELECT 'response', now FROM t0;");
    const json::Value m = metrics();
    auto c = harness_.pool().acquire();
    auto same_second = (*c)->query_one("SELECT (SELECT now FROM t0) = datetime('now') AS same");
    // If the clock still shows the stored second after the query, the query used that same second
    // too; otherwise the row on the boundary may have dropped out and the attempt is repeated.
    if (!(*same_second)->boolean("same").value_or(false)) continue;
    // The row exactly 7 days old and the one stamped now are inside the window, the other two
    // outside: 2.
    EXPECT_EQ(m["counts"]["response"].as_i64(), 2) << m.dump();
    return;
  }
  FAIL() << "the database clock changed second on every attempt";
}

TEST_F(LearningEventsTest, AFailingQueryReadsAsNoEvents) {
  add("response", 2);
  // Dropping the table makes the query itself fail, which is a different path from finding no
  // rows.
  sql("DROP TABLE learning_events");
  EXPECT_EQ(answer("get_learning_metrics"), kNothingCounted);
  // Recording into the missing table is dropped silently.
  EXPECT_EQ(answer("record_learning_event", R"({"kind":"regenerate"})"), "null");
}

TEST_F(LearningEventsTest, TheFrontEndMayRecordExactlyRegenerate) {
  // Near misses are included: another letter case, a trailing blank and an empty kind.
  for (const char* kind : {"thumb_up", "Regenerate", "regenerate ", ""}) {
    EXPECT_EQ(answer("record_learning_event", json::write(json::Value(json::Object{{"kind", kind}}))),
              "ERR: METRIC_KIND_INVALID: '" + std::string(kind) + "' is not a frontend-recordable event");
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(answer("record_learning_event", R"({"kind":"regenerate"})"), "null");
  EXPECT_EQ(rows("kind = 'regenerate'"), 1);
  // A missing argument is refused while the arguments are read, so the text differs from that of
  // an unknown kind.
  EXPECT_EQ(answer("record_learning_event", "{}").rfind("ERR: invalid args `kind`", 0), 0u);
}

TEST_F(LearningEventsTest, SpawnedEventsAreWrittenLaterByADetachedTask) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // Hold the one blocking thread so the event cannot be written yet.
  std::promise<void> gate;
  // A shared_future can be copied into the task, which a plain future cannot.
  std::shared_future<void> opened = gate.get_future().share();
  ASSERT_TRUE(runtime.post_blocking([opened] { opened.wait(); }));
  spawn_learning_event(runtime, harness_.pool(), "cache_hit");
  // The insert is queued behind the waiting task, so no row can exist yet; a spawn that waited for
  // its insert would hang before this line.
  EXPECT_EQ(rows(), 0);
  gate.set_value();
  // Work on the one blocking thread runs in order: once this has run, so has the insert.
  std::promise<void> after;
  ASSERT_TRUE(runtime.post_blocking([&after] { after.set_value(); }));
  after.get_future().wait();
  EXPECT_EQ(rows("kind = 'cache_hit'"), 1);
}

}  // namespace
}  // namespace kestro::metrics
