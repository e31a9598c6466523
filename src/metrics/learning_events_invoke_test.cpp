// The learning-metric commands through the built program (`serve` from a
// private home, each call a `kestro_desktop invoke`).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/served_program.h"

namespace kestro::metrics {
namespace {

TEST(LearningEventsInvokeTest, MetricsStartEmptyAndOnlyRegenerateIsRecorded) {
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  auto events = [&] {
    auto pool = program.pool();
    auto c = pool->acquire();
    auto row = (*c)->query_one("SELECT COUNT(*) AS n FROM learning_events WHERE kind = 'regenerate'");
    return (*row)->integer("n").value_or(-1);
  };

  EXPECT_EQ(program.invoke("get_learning_metrics", "{}").out,
            R"({"counts":{"cache_hit":0,"cache_miss":0,"intent_default":0,"intent_knn":0,"intent_llm":0,)"
            R"("intent_llm_timeout":0,"intent_sync":0,"regenerate":0,"response":0,"thumb_down":0,"thumb_up":0},)"
            R"("rates":{"intent_memory_hit_rate":null,"regenerate_rate":null,"semantic_cache_hit_rate":null,)"
            R"("thumbs_up_ratio":null},"window_days":7})");

  auto refused = program.invoke("record_learning_event", R"({"kind":"Regenerate"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "METRIC_KIND_INVALID: 'Regenerate' is not a frontend-recordable event");
  EXPECT_EQ(events(), 0);

  auto recorded = program.invoke("record_learning_event", R"({"kind":"regenerate"})");
  EXPECT_EQ(recorded.exit_code, 0);
  EXPECT_EQ(recorded.out, "null");
  // Awaited by the command: the row is there once it has answered.
  EXPECT_EQ(events(), 1);
}

}  // namespace
}  // namespace kestro::metrics
