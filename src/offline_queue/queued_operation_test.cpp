/*
 * Stores two queue rows in a freshly migrated database, reads them back through
 * offline_op_from_row, then gives that function a hand-built row with no usable column. Both parts
 * pin one rule: a value of the wrong type becomes the field's default and does not fail the
 * mapping.
 */
#include "offline_queue/queued_operation.h"

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "tests/support/test_db.h"

namespace kestro::offline_queue {
namespace {

TEST(QueuedOperation, RowsInQueueOrderWithFallbacks) {
  testing::TestDb db;
  ASSERT_TRUE(db::run_schema_migrations(db.connection()).has_value());
  ASSERT_TRUE(db->execute("INSERT INTO offline_queue (operation, op_type, created_at, retry_count) "
                          "VALUES ('{\"k\":\"v\"}', 'config_write', '2026-01-01 00:00:00', 2), "
                          "('{}', 'chat_write', '2026-01-01 00:00:01', 'x')")
                  .has_value());
  auto rows = db->query(
      "SELECT id, op_type, operation, created_at, retry_count FROM offline_queue "
      "ORDER BY id ASC");
  ASSERT_TRUE(rows.has_value());
  const auto ops = db::map_rows(*rows, offline_op_from_row);
  EXPECT_EQ(ops, (std::vector<QueuedOperation>{{1, "config_write", R"({"k":"v"})", "2026-01-01 00:00:00", 2},
                                               // A retry count stored as text reads 0.
                                               {2, "chat_write", "{}", "2026-01-01 00:00:01", 0}}));

  // NULL, an integer for op_type, a blob for operation and no created_at at all: the five fields
  // fall back together, so the result equals a default-built operation.
  EXPECT_EQ(offline_op_from_row({{"id", db::Null{}},
                                 {"op_type", std::int64_t{1}},
                                 {"operation", db::Blob{0x7b}},
                                 {"retry_count", db::Null{}}}),
            QueuedOperation{});
}

}  // namespace
}  // namespace kestro::offline_queue
