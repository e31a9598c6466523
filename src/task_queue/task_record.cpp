/*
 * Turns rows into records by column name, so the order of the SELECT does not matter; the first
 * column that cannot be read ends the mapping with its error.
 */
#include "task_queue/task_record.h"

namespace kestro::task_queue {
namespace {

// Only payload, dead_letter_reason, error_msg and completed_at may be NULL; NULL in another column
// fails, so a query must replace it first.
Result<TaskRecord> task(const db::Row& row) {
  TaskRecord out;
  KESTRO_TRY(out.id, row.text("id"));
  KESTRO_TRY(out.task_type, row.text("task_type"));
  KESTRO_TRY(out.payload, row.optional_text("payload"));
  KESTRO_TRY(out.status, row.text("status"));
  KESTRO_TRY(out.priority, row.integer("priority"));
  KESTRO_TRY(out.step_index, row.integer("step_index"));
  KESTRO_TRY(out.max_steps, row.integer("max_steps"));
  KESTRO_TRY(out.retry_count, row.integer("retry_count"));
  KESTRO_TRY(out.dead_letter_reason, row.optional_text("dead_letter_reason"));
  KESTRO_TRY(out.error_msg, row.optional_text("error_msg"));
  KESTRO_TRY(out.created_at, row.text("created_at"));
  KESTRO_TRY(out.completed_at, row.optional_text("completed_at"));
  return out;
}

}  // namespace

Result<std::vector<TaskRecord>> task_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows_strict(rows, task);
}

}  // namespace kestro::task_queue
