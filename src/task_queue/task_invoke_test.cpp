// The task commands through the built program (`serve` from a private home,
// each call a `kestro_desktop invoke`), the table checked through a pool.
// The program's scheduler runs what is due: a created task runs at once.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/served_program.h"

namespace kestro::task_queue {
namespace {

// One program and one database serve the whole test, so later stages build on earlier ones: the
// row 'later' is inserted, read, paused, continued and read again.
TEST(TaskInvokeTest, ACreatedTaskRunsAndATaskNotYetDueIsPausedAndContinued) {
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());

  auto created = program.invoke("task_create", R"({"taskType":"PLANNING","payload":"plan a trip"})");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  // The reply is a JSON string: 36 characters of id between two quotes make 38, and the substring
  // from 1 drops the quotes.
  ASSERT_EQ(created.out.size(), 38u) << created.out;
  const std::string id = created.out.substr(1, 36);
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: it is the version digit of a UUID.
  EXPECT_EQ(id[14], '4');
  // No llama-server answers: each of its three attempts fails.
  ASSERT_TRUE(program.wait_for_err(R"("task-dead-letter")")) << program.err();
  // Read only after the dead-letter event, since the row's status and retry count still change
  // while attempts remain.
  auto got = program.invoke("task_get", R"({"taskId":")" + id + R"("})");
  ASSERT_EQ(got.exit_code, 0) << got.out;
  EXPECT_NE(got.out.find(R"("status":"DEAD_LETTER","priority":0,"step_index":0,"max_steps":10,"retry_count":3,)"
                         R"("dead_letter_reason":"Failed after 3 attempt(s): LLM_UNREACHABLE: )"),
            std::string::npos)
      << got.out;
  EXPECT_TRUE(program.wait_for_log("[AGENT] Task " + id + " (PLANNING)", 3)) << program.log_text();

  auto refused = program.invoke("task_create", R"({"taskType":"x","priority":2.5})");
  EXPECT_EQ(refused.exit_code, 1);
  // rfind from position 0 tests for a prefix, so the detail after the colon may vary.
  EXPECT_EQ(refused.out.rfind("invalid args `priority` for command `task_create`: ", 0), 0u) << refused.out;

  // A row not due before the year 9999 stays queued.
  auto pool = program.pool();
  ASSERT_TRUE(pool);
  {
    // The block gives up the connection before the program is called again.
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->execute("INSERT INTO task_queue (id, task_type, payload, status, scheduled_at) "
                      "VALUES ('later', 'PLANNING', 'plan a trip', 'PENDING', '9999-12-31 00:00:00')"));
  }
  got = program.invoke("task_get", R"({"taskId":"later"})");
  ASSERT_EQ(got.exit_code, 0) << got.out;
  EXPECT_NE(got.out.find(R"("status":"PENDING","priority":0,"step_index":0,"max_steps":10,"retry_count":0,)"
                         R"("dead_letter_reason":null,"error_msg":null,"created_at":")"),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find(R"("completed_at":null})"), std::string::npos) << got.out;

  EXPECT_EQ(program.invoke("task_pause", R"({"taskId":"later"})").out, "null");
  // Zero extra steps count as one, so max_steps goes from the default 10 to 11.
  auto continued = program.invoke("agent_continue", R"({"taskId":"later","extraSteps":0})");
  EXPECT_EQ(continued.out, "\"Task later resumed (+1 steps)\"");
  // The first call already took the row out of PAUSED, so a repeat is refused and must add no
  // steps.
  auto again = program.invoke("agent_continue", R"({"taskId":"later"})");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "Task later is not PAUSED (already resumed or not found)");

  auto unknown = program.invoke("task_get", R"({"taskId":"nope"})");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "NOT_FOUND: Task 'nope' does not exist.");
  // The row is PENDING again, yet the lower-case filter finds nothing: the status is matched by
  // case.
  EXPECT_EQ(program.invoke("task_list", R"({"statusFilter":"pending"})").out, "[]");

  auto c = pool->acquire();
  auto row = (*c)->query_one("SELECT max_steps, status FROM task_queue WHERE id = 'later'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->integer("max_steps").value_or(0), 11);
  EXPECT_EQ((*row)->text("status").value_or(""), "PENDING");
}

}  // namespace
}  // namespace kestro::task_queue
