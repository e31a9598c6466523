/*
 * Runs the task listing on a migrated database, maps the rows and compares the JSON written from
 * them, so the schema's defaults, the query, the mapping and the field order are tested together.
 * A second test shows that one bad value or a missing column rejects the list. An empty list is
 * accepted.
 */
#include "task_queue/task_record.h"

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "tests/support/test_db.h"

namespace kestro::task_queue {
namespace {

// The task listing of the task commands.
constexpr std::string_view kListTasks =
    "SELECT id, task_type, payload, status, priority, step_index, max_steps, retry_count, "
    "dead_letter_reason, error_msg, COALESCE(created_at, '') AS created_at, completed_at "
    "FROM task_queue ORDER BY created_at DESC LIMIT 200";

// GoogleTest builds a new fixture for each test, so db_ is constructed and migrated anew each
// time.
class TaskRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::run_schema_migrations(db_.connection()).has_value()); }
  testing::TestDb db_;
};

TEST_F(TaskRecordTest, RowsBecomeRecordsWrittenInDeclarationOrder) {
  // step_index and max_steps are not named, so they come from the schema as 0 and 10.
  ASSERT_TRUE(db_->execute("INSERT INTO task_queue (id, task_type, payload, status, priority, "
                           "retry_count, error_msg, created_at, completed_at) VALUES "
                           "('t1', 'research', '{\"q\":1}', 'FAILED', -3, 2, 'boom', "
                           "'2026-01-02 00:00:00', '2026-01-02 00:05:00')")
                  .has_value());
  // An explicit NULL keeps the column's default from filling created_at; the listing's COALESCE
  // then gives '', which the strict text read accepts.
  ASSERT_TRUE(db_->execute("INSERT INTO task_queue (id, task_type, created_at) VALUES "
                           "('t2', 'summary', NULL)")
                  .has_value());
  auto rows = db_->query(kListTasks);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  auto tasks = task_from_row(*rows);
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message;
  // In descending order '' sorts after '2026-01-02 00:00:00', so t1 comes before t2. The payload
  // is text, so its quotes are escaped rather than nested as an object.
  EXPECT_EQ(json::write(*tasks), R"([{"id":"t1","task_type":"research","payload":"{\"q\":1}","status":"FAILED",)"
                                 R"("priority":-3,"step_index":0,"max_steps":10,"retry_count":2,)"
                                 R"("dead_letter_reason":null,"error_msg":"boom","created_at":"2026-01-02 00:00:00",)"
                                 R"("completed_at":"2026-01-02 00:05:00"},)"
                                 R"({"id":"t2","task_type":"summary","payload":null,"status":"PENDING","priority":0,)"
                                 R"("step_index":0,"max_steps":10,"retry_count":0,"dead_letter_reason":null,)"
                                 R"("error_msg":null,"created_at":"","completed_at":null}])");
}

TEST_F(TaskRecordTest, OneUnreadableColumnFailsTheWholeList) {
  ASSERT_TRUE(db_->execute("INSERT INTO task_queue (id, task_type, created_at) VALUES "
                           "('good', 'summary', '2026-01-03 00:00:00')")
                  .has_value());
  // INTEGER affinity keeps a text that does not look like a number as TEXT.
  ASSERT_TRUE(db_->execute("INSERT INTO task_queue (id, task_type, priority, created_at) VALUES "
                           "('bad', 'summary', 'high', '2026-01-01 00:00:00')")
                  .has_value());
  // The query itself succeeds with both rows; the failure comes from mapping 'high' as an integer,
  // and the good row, listed first, is not handed out alone.
  auto rows = db_->query(kListTasks);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE(task_from_row(*rows).has_value());

  // The same good row without completed_at: a missing column is an error, unlike a NULL one, which
  // reads as absent.
  auto no_completion = db_->query(
      "SELECT id, task_type, payload, status, priority, step_index, "
      "max_steps, retry_count, dead_letter_reason, error_msg, "
      "created_at FROM task_queue WHERE id = 'good'");
  ASSERT_TRUE(no_completion.has_value());
  EXPECT_FALSE(task_from_row(*no_completion).has_value());
  EXPECT_TRUE(task_from_row({})->empty());
}

}  // namespace
}  // namespace kestro::task_queue
