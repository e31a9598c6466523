/*
 * Moves rows of task_queue between their statuses, one SQL statement per call on a connection
 * taken from the pool for that call. A picked row goes from PENDING to RUNNING, and from there to
 * COMPLETED, back to PENDING for another attempt, or to DEAD_LETTER. The updates that end a live
 * attempt test for RUNNING in their WHERE clause, so a count of 0 tells the caller that the row
 * had left that status or was gone. No transaction spans two calls.
 */
#include "task_queue/task_scheduling.h"

#include <utility>

#include "task_queue/task_commands.h"

namespace kestro::task_queue {
namespace {

Result<std::int64_t> count(const db::DbPool& pool, std::string_view sql) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(std::optional<db::Row> row, connection->query_one(sql));
  if (!row) return std::int64_t{0};
  // COUNT(*) has no alias here, so the value is read under whatever name the database gives the
  // first column.
  return row->integer(row->columns().front());
}

// Values bind by position to ?1, ?2 and so on, so callers pass them in the order of the numbers,
// not in the order they appear in the SQL text.
template <class... A>
Result<std::int64_t> change(const db::DbPool& pool, std::string_view sql, const A&... values) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  return connection->execute(sql, values...);
}

Result<PickedTask> picked_from_row(const db::Row& row) {
  PickedTask task;
  KESTRO_TRY(task.id, row.text("id"));
  KESTRO_TRY(task.task_type, row.text("task_type"));
  KESTRO_TRY(task.payload, row.optional_text("payload"));
  KESTRO_TRY(task.step_index, row.integer("step_index"));
  KESTRO_TRY(task.max_steps, row.integer("max_steps"));
  KESTRO_TRY(task.retry_count, row.integer("retry_count"));
  return task;
}

Result<InterruptedTask> interrupted_from_row(const db::Row& row) {
  InterruptedTask task;
  KESTRO_TRY(task.id, row.text("id"));
  KESTRO_TRY(task.step_index, row.integer("step_index"));
  KESTRO_TRY(task.max_steps, row.integer("max_steps"));
  KESTRO_TRY(task.retry_count, row.integer("retry_count"));
  return task;
}

// The rows that map; the others are left out.
template <class T, class Map>
std::vector<T> readable_rows(const std::vector<db::Row>& rows, Map map) {
  std::vector<T> out;
  for (const auto& row : rows) {
    // The error is discarded and the table is not changed: a dropped row keeps its status.
    if (auto task = map(row)) out.push_back(std::move(*task));
  }
  return out;
}

}  // namespace

constexpr std::string_view kCountRunning = "SELECT COUNT(*) FROM task_queue WHERE status = 'RUNNING'";

Result<std::int64_t> count_running_tasks(const db::DbPool& pool) { return count(pool, kCountRunning); }

// These tasks carry the document's id as text in their payload, so the id is cast to compare like
// with like: document 42 matches payload '42'. RUNNING rows are left alone.
constexpr std::string_view kDropRemovedDocumentTasks =
    "DELETE FROM task_queue WHERE status = 'PENDING' AND task_type IN ('EMBED_DOCUMENT', 'OCR_DOCUMENT') "
    "AND payload IN (SELECT CAST(id AS TEXT) FROM documents WHERE is_deleted = TRUE)";

Result<std::int64_t> drop_removed_document_tasks(const db::DbPool& pool) {
  return change(pool, kDropRemovedDocumentTasks);
}

// Due times are 'YYYY-MM-DD HH:MM:SS' text, which sorts by time, so ?5 is turned into the same
// form: 0 becomes '1970-01-01 00:00:00'. A NULL scheduled_at is due at once. When ?2 is true the
// type test lets every row through; when false the two types ?3 and ?4 are shut out.
constexpr std::string_view kPickDueTasks =
    "SELECT id, task_type, payload, step_index, max_steps, retry_count FROM task_queue "
    "WHERE status = 'PENDING' AND (scheduled_at IS NULL OR scheduled_at <= datetime(?5, 'unixepoch')) "
    "AND (?2 OR task_type NOT IN (?3, ?4)) ORDER BY priority DESC, created_at ASC LIMIT ?1";

Result<std::vector<PickedTask>> pick_due_tasks(const db::DbPool& pool, std::int64_t limit, bool vault_work,
                                               std::int64_t now_unix) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(std::vector<db::Row> rows,
             connection->query(kPickDueTasks, limit, vault_work, kEmbedDocument, kOcrDocument, now_unix));
  // The limit counts rows before unreadable ones are dropped, so fewer than limit may come back
  // even when more are due.
  return readable_rows<PickedTask>(rows, picked_from_row);
}

constexpr std::string_view kMarkRunning =
    "UPDATE task_queue SET status = 'RUNNING', started_at = CURRENT_TIMESTAMP WHERE id = ?1";

Result<std::int64_t> mark_task_running(const db::DbPool& pool, std::string_view id) {
  return change(pool, kMarkRunning, id);
}

constexpr std::string_view kCountVaultTasksLeft =
    "SELECT COUNT(*) FROM task_queue WHERE status IN ('PENDING', 'RUNNING') AND task_type IN (?1, ?2)";

Result<std::int64_t> count_vault_tasks_left(const db::DbPool& pool) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(std::optional<db::Row> row, connection->query_one(kCountVaultTasksLeft, kEmbedDocument, kOcrDocument));
  if (!row) return std::int64_t{0};
  return row->integer(row->columns().front());
}

// step_index takes the value of max_steps, so a completed task shows all its steps done.
constexpr std::string_view kCompleteRunning =
    "UPDATE task_queue SET status = 'COMPLETED', completed_at = CURRENT_TIMESTAMP, step_index = ?1 "
    "WHERE id = ?2 AND status = 'RUNNING'";

Result<std::int64_t> complete_running_task(const db::DbPool& pool, std::string_view id, std::int64_t max_steps) {
  return change(pool, kCompleteRunning, max_steps, id);
}

// The new scheduled_at keeps the pick from taking the row again before its due time: with due_unix
// 60 it waits until '1970-01-01 00:01:00'.
constexpr std::string_view kRetryRunning =
    "UPDATE task_queue SET status = 'PENDING', started_at = NULL, error_msg = ?1, retry_count = ?2, "
    "scheduled_at = datetime(?4, 'unixepoch') WHERE id = ?3 AND status = 'RUNNING'";

Result<std::int64_t> retry_running_task(const db::DbPool& pool, std::string_view id, std::string_view error,
                                        std::int64_t retry_count, std::int64_t due_unix) {
  return change(pool, kRetryRunning, error, retry_count, id, due_unix);
}

// Leaves retry_count, error_msg and scheduled_at as they were, so the cut-off attempt does not
// count as a failed one.
constexpr std::string_view kReleaseRunning =
    "UPDATE task_queue SET status = 'PENDING', started_at = NULL WHERE status = 'RUNNING'";

Result<std::int64_t> release_running_tasks(const db::DbPool& pool) { return change(pool, kReleaseRunning); }

constexpr std::string_view kReleaseOneRunning =
    "UPDATE task_queue SET status = 'PENDING', started_at = NULL WHERE id = ?1 AND status = 'RUNNING'";

Result<std::int64_t> release_running_task(const db::DbPool& pool, std::string_view id) {
  return change(pool, kReleaseOneRunning, id);
}

constexpr std::string_view kDeadLetterRunning =
    "UPDATE task_queue SET status = 'DEAD_LETTER', error_msg = ?1, dead_letter_reason = ?2, retry_count = ?3 "
    "WHERE id = ?4 AND status = 'RUNNING'";

Result<std::int64_t> dead_letter_running_task(const db::DbPool& pool, std::string_view id, std::string_view error,
                                              std::string_view reason, std::int64_t retry_count) {
  return change(pool, kDeadLetterRunning, error, reason, retry_count, id);
}

constexpr std::string_view kReadRunning =
    "SELECT id, step_index, max_steps, retry_count FROM task_queue WHERE status = 'RUNNING'";

Result<std::vector<InterruptedTask>> read_running_tasks(const db::DbPool& pool) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(std::vector<db::Row> rows, connection->query(kReadRunning));
  return readable_rows<InterruptedTask>(rows, interrupted_from_row);
}

// Matches by id alone, whatever the status, so it fits only ids that read_running_tasks gave
// before new attempts start.
constexpr std::string_view kRequeueInterrupted =
    "UPDATE task_queue SET status = 'PENDING', started_at = NULL, retry_count = ?1 WHERE id = ?2";

Result<std::int64_t> requeue_interrupted_task(const db::DbPool& pool, std::string_view id, std::int64_t retry_count) {
  return change(pool, kRequeueInterrupted, retry_count, id);
}

// error_msg is left alone, so a message from an earlier failed attempt stays beside the new
// reason.
constexpr std::string_view kDeadLetterInterrupted =
    "UPDATE task_queue SET status = 'DEAD_LETTER', dead_letter_reason = ?1, retry_count = ?2 WHERE id = ?3";

Result<std::int64_t> dead_letter_interrupted_task(const db::DbPool& pool, std::string_view id, std::string_view reason,
                                                  std::int64_t retry_count) {
  return change(pool, kDeadLetterInterrupted, reason, retry_count, id);
}

}  // namespace kestro::task_queue
