// The trace writers on a migrated test database, with a runtime whose
// events go to a recording headless sink.
#include "observability/traces.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/log.h"
#include "base/runtime.h"
#include "shell/app_handle.h"
#include "tests/support/event_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::observability {
namespace {

// Gives a test its own database file, runtime and event sink, plus one running trace, t1. Members
// are built in declaration order and destroyed in reverse: the directory exists before the pool
// opens a file in it and is removed after the fixture lets the pool go, and app_ is built from a
// runtime_ that already exists.
class TracesTest : public ::testing::Test {
 protected:
  TracesTest() {
    // EXPECT and not ASSERT, because the fatal form returns from the function, which GoogleTest
    // does not support in a constructor.
    EXPECT_TRUE(pool_);
    app_.set_headless_sink(sink_);
    exec(
        "INSERT INTO traces (trace_id, session_id, intent, model_id, status) VALUES ('t1', 's', 'CHAT', 'm', "
        "'RUNNING')");
  }

  // Returns void, as ASSERT requires. A failure ends this helper alone, and the calling test goes
  // on.
  void exec(const std::string& sql) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch(sql)) << sql;
  }
  std::vector<std::string> column(const std::string& sql) { return testing::column_texts(*pool_, sql); }

  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_ = testing::migrated_test_pool(dir_ / "t.db");
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<testing::EventLines> sink_ = std::make_shared<testing::EventLines>();
};

TEST_F(TracesTest, CompletionSetsTheRowAndAnUnknownIdChangesNothing) {
  // Set up before the calls, so that a message logged by either of them would be caught.
  log::CaptureScope capture;
  complete_trace(*pool_, "t1", "COMPLETED", 1234, 0);
  complete_trace(*pool_, "nope", "FAILED", 5, 5);
  EXPECT_TRUE(capture.sink().records().empty());
  // The single string also proves that the unknown id added no row. completed_at is reduced to 0
  // or 1 to keep the clock out of the expected text.
  EXPECT_EQ(column("SELECT status || '|' || total_ms || '|' || output_tokens || '|' || (completed_at IS NOT NULL) "
                   "FROM traces ORDER BY trace_id"),
            std::vector<std::string>{"COMPLETED|1234|0|1"});
  // Nothing guards the transition: a later call overwrites.
  complete_trace(*pool_, "t1", "CACHE_HIT", 9, 1);
  EXPECT_EQ(column("SELECT status || '|' || total_ms FROM traces"), std::vector<std::string>{"CACHE_HIT|9"});
}

TEST_F(TracesTest, TheAuditSwitchIsExactlyTrueAndOnlyDigestsAreKept) {
  // Two of the nine cases audit: the exact "true" and the deleted row. Case, surrounding spaces,
  // "1" and the empty text each count as off.
  const struct {
    std::optional<std::string> stored;  // nullopt: the row deleted
    bool audited;
  } cases[] = {{"true", true},   {"false", false}, {"TRUE", false}, {"True", false},     {" true", false},
               {"true ", false}, {"1", false},     {"", false},     {std::nullopt, true}};
  // A running total, since the audit rows stay between cases: 1 after the first, still 1 through
  // the eighth, 2 after the ninth.
  int expected = 0;
  for (const auto& c : cases) {
    // Clearing the key first makes the deleted case real and keeps the insert below from meeting
    // an old row.
    exec("DELETE FROM observability_config WHERE key = 'audit_enabled'");
    if (c.stored) {
      auto conn = pool_->acquire();
      ASSERT_TRUE(
          (*conn)->execute("INSERT INTO observability_config (key, value) VALUES ('audit_enabled', ?1)", *c.stored));
    }
    audit_prompt(*pool_, "t1", "user", "What is the secret plan?", std::nullopt, std::nullopt);
    if (c.audited) ++expected;
    EXPECT_EQ(column("SELECT COUNT(*) FROM prompt_audit"), std::vector<std::string>{std::to_string(expected)})
        << (c.stored ? "'" + *c.stored + "'" : "deleted");
  }
  // The last case left no row, so this update changes nothing and the insert below adds one. Had a
  // row been there, the update would have set it and the insert been ignored.
  exec("UPDATE observability_config SET value = 'true' WHERE key = 'audit_enabled'");
  exec("INSERT OR IGNORE INTO observability_config (key, value) VALUES ('audit_enabled', 'true')");
  // Drops the loop's rows, so the query below sees just the next three calls.
  exec("DELETE FROM prompt_audit");
  audit_prompt(*pool_, "t1", "user", "q", std::nullopt, std::nullopt);
  audit_prompt(*pool_, "t1", "assistant", "a", 7, std::vector<std::int64_t>{});
  audit_prompt(*pool_, "t1", "assistant", "a", std::nullopt,
               std::vector<std::int64_t>{3, -1, std::numeric_limits<std::int64_t>::max()});
  // COALESCE is needed because joining NULL with || makes the whole string NULL. The rows show an
  // empty list as [] but an absent one as NULL, and the largest 64-bit id with its digits intact.
  EXPECT_EQ(column("SELECT role || '|' || content_hash || '|' || COALESCE(token_count, 'NULL') || '|' || "
                   "COALESCE(rag_chunk_ids, 'NULL') || '|' || COALESCE(tool_calls, 'NULL') FROM prompt_audit "
                   "ORDER BY audit_id"),
            (std::vector<std::string>{"user|" + blake3_hex("q") + "|NULL|NULL|NULL",
                                      "assistant|" + blake3_hex("a") + "|7|[]|NULL",
                                      "assistant|" + blake3_hex("a") + "|NULL|[3,-1,9223372036854775807]|NULL"}));
  // A 32-byte digest written as two hex digits per byte.
  EXPECT_EQ(blake3_hex("q").size(), 64u);
  EXPECT_TRUE(column("SELECT content_hash FROM prompt_audit WHERE content_hash LIKE '%secret%'").empty());
}

TEST_F(TracesTest, AHopGoesToTheWindowAsTheTextThatIsStored) {
  const std::vector<ThoughtHop> hops = {
      IntentClassified{IntentClass::kChat, 0.85f, "knn", 12},
      RagResultReceived{{4, 9}, {0.5f, std::numeric_limits<float>::quiet_NaN()}, 1},
      Completed{20, 1, GovernorLevel::kNormal},
  };
  for (std::size_t i = 0; i < hops.size(); ++i) {
    // The loop index serves as hop_seq, so the rows can be matched with hops and events by
    // position.
    record_thought_hop(app_, pool_, "t1", static_cast<std::int32_t>(i), hops[i]);
  }
  // A hop of a trace without a row still goes to the window; its row is
  // refused by the reference, silently.
  record_thought_hop(app_, pool_, "unknown", 0, Completed{});
  // The inserts run on the blocking pool after record_thought_hop has returned, so the count is
  // polled until it reaches 3.
  ASSERT_TRUE(testing::eventually([&] {
    return column("SELECT COUNT(*) FROM trace_hops WHERE trace_id = 't1'") == std::vector<std::string>{"3"};
  }));

  // Ordered by hop_seq because two blocking threads may insert in either order. The row's
  // elapsed_ms reads NULL even where the payload holds 12.
  const auto stored = column(
      "SELECT hop_seq || ' ' || hop_type || ' ' || payload || ' ' || "
      "COALESCE(elapsed_ms, 'NULL') FROM trace_hops WHERE trace_id = 't1' ORDER BY hop_seq");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(
      stored[0],
      R"(0 INTENT_CLASSIFIED {"hop_type":"INTENT_CLASSIFIED","intent":"CHAT","confidence":0.85,"classifier":"knn","elapsed_ms":12} NULL)");
  EXPECT_EQ(
      stored[1],
      R"(1 RAG_RESULT_RECEIVED {"hop_type":"RAG_RESULT_RECEIVED","chunk_ids":[4,9],"scores":[0.5,null],"elapsed_ms":1} NULL)");
  const auto events = sink_->lines();
  // Three events for t1 and one for the unknown trace, which has no stored row to compare.
  ASSERT_EQ(events.size(), 4u);
  const auto payloads = column("SELECT payload FROM trace_hops WHERE trace_id = 't1' ORDER BY hop_seq");
  // The event was parsed and written again, so equality shows that key order and numbers such as
  // 0.85 survive the round trip.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(events[i], "thought-trace " + payloads[i]);
}

}  // namespace
}  // namespace kestro::observability
