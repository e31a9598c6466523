/*
 * Turns each task operation into one SQL statement on `task_queue`. The UI's status changes carry
 * the states they accept in their WHERE clause, so the check and the change cannot be separated by
 * another connection. Most functions take a connection from the pool, while the producers'
 * functions use the caller's, so they can take part in its transaction. The commands at the end
 * unpack the arguments, call these functions and turn the results into JSON.
 */
#include "task_queue/task_commands.h"

#include <charconv>
#include <utility>

#include "base/json/record.h"
#include "peer_sync/node_id.h"

namespace kestro::task_queue {
namespace {

// Declares the pool that each handler fetches with `c.state` and moves the handler to the blocking
// pool, because acquiring a connection and running SQL both block.
shell::HandlerOptions needs_pool() { return shell::HandlerOptions().state<db::DbPool>("pool").run_blocking(); }

// Success carries no detail, so the caller gets the same null whether or not a row changed.
shell::Reply as_null(Status status) {
  if (!status) return fail(std::move(status).error());
  return json::Value();
}

// One status update of a task; the statement's condition decides whether
// the row changes, and either way the command succeeds.
Status update_status(const db::DbPool& pool, std::string_view sql, std::string_view id) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // The count of changed rows is dropped here, so an unknown id or an unsuitable status is a
  // success and only a database error fails.
  KESTRO_TRY_STATUS(connection->execute(sql, id));
  return ok();
}

}  // namespace

std::string task_not_found_text(std::string_view id) {
  return "NOT_FOUND: Task '" + std::string(id) + "' does not exist.";
}

constexpr std::string_view kInsertTask =
    "INSERT INTO task_queue (id, task_type, payload, status, priority, max_steps, step_index, retry_count) "
    "VALUES (?1, ?2, ?3, 'PENDING', ?4, ?5, 0, 0)";

Result<std::string> task_create(const db::DbPool& pool, const NewTask& task) {
  // Made before the insert, so the id can be returned without reading the row back.
  std::string id = peer_sync::new_uuid_v4();
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY_STATUS(connection->execute(kInsertTask, id, task.task_type, task.payload, task.priority, task.max_steps));
  return id;
}

// A missing creation time becomes empty text, which sorts after every date in descending order.
// The 200 repeats `kListLimit` as a literal, so the two have to change together.
constexpr std::string_view kListAll =
    "SELECT id, task_type, payload, status, priority, step_index, max_steps, retry_count, dead_letter_reason, "
    "error_msg, COALESCE(created_at, '') AS created_at, completed_at FROM task_queue "
    "ORDER BY created_at DESC LIMIT 200";
constexpr std::string_view kListByStatus =
    "SELECT id, task_type, payload, status, priority, step_index, max_steps, retry_count, dead_letter_reason, "
    "error_msg, COALESCE(created_at, '') AS created_at, completed_at FROM task_queue WHERE status = ?1 "
    "ORDER BY created_at DESC LIMIT 200";

Result<std::vector<TaskRecord>> task_list(const db::DbPool& pool, const std::optional<std::string>& status_filter) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // The presence of the filter decides, not its content: an empty text still selects the filtered
  // query and matches only rows with an empty status.
  KESTRO_TRY(auto rows, status_filter ? connection->query(kListByStatus, *status_filter) : connection->query(kListAll));
  return task_from_row(rows);
}

constexpr std::string_view kGetTask =
    "SELECT id, task_type, payload, status, priority, step_index, max_steps, retry_count, dead_letter_reason, "
    "error_msg, COALESCE(created_at, '') AS created_at, completed_at FROM task_queue WHERE id = ?1";

Result<TaskRecord> task_get(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(std::optional<db::Row> row, connection->query_one(kGetTask, id));
  if (!row) return fail(task_not_found_text(id));
  // The converter works on a list of rows, so the single row is wrapped in one and its record
  // taken from the front.
  KESTRO_TRY(std::vector<TaskRecord> records, task_from_row({std::move(*row)}));
  return std::move(records.front());
}

constexpr std::string_view kPauseTask =
    "UPDATE task_queue SET status = 'PAUSED' WHERE id = ?1 AND status IN ('PENDING', 'RUNNING')";

Status task_pause(const db::DbPool& pool, std::string_view id) { return update_status(pool, kPauseTask, id); }

// RUNNING and COMPLETED are left out, so resuming cannot put a task in progress or a finished one
// back in the queue.
constexpr std::string_view kResumeTask =
    "UPDATE task_queue SET status = 'PENDING', started_at = NULL, error_msg = NULL, retry_count = 0 "
    "WHERE id = ?1 AND status IN ('FAILED', 'PAUSED', 'DEAD_LETTER')";

Status task_resume(const db::DbPool& pool, std::string_view id) { return update_status(pool, kResumeTask, id); }

// A RUNNING task is not touched; it has to be paused first, after which the cancel applies.
constexpr std::string_view kCancelTask =
    "UPDATE task_queue SET status = 'FAILED', error_msg = 'Cancelled by user', completed_at = CURRENT_TIMESTAMP "
    "WHERE id = ?1 AND status IN ('PENDING', 'PAUSED')";

Status task_cancel(const db::DbPool& pool, std::string_view id) { return update_status(pool, kCancelTask, id); }

// Adds to the stored limit, so 10 with 5 extra becomes 15. Unlike a resume it keeps the retry
// count and the error. The id is the second parameter here, not the first.
constexpr std::string_view kContinueTask =
    "UPDATE task_queue SET status = 'PENDING', max_steps = max_steps + ?1, started_at = NULL "
    "WHERE id = ?2 AND status = 'PAUSED'";

Result<bool> continue_paused_task(const db::DbPool& pool, std::string_view id, std::int64_t extra_steps) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(std::int64_t changed, connection->execute(kContinueTask, extra_steps, id));
  // Tells the caller whether the status condition matched. Repeating the call finds the row
  // PENDING and gives false.
  return changed > 0;
}

constexpr std::string_view kSetStepIndex = "UPDATE task_queue SET step_index = ?1 WHERE id = ?2";

void set_task_step_index(const db::DbPool& pool, std::string_view id, std::int64_t step) {
  auto connection = pool.acquire();
  // Without a connection the progress is simply not recorded; the caller is not told.
  if (!connection) return;
  (void)(*connection)->execute(kSetStepIndex, step, id);
}

// Status and step change in one statement, so no reader sees the pause with the old step. There is
// no condition on the current status.
constexpr std::string_view kPauseAtStep = "UPDATE task_queue SET status = 'PAUSED', step_index = ?1 WHERE id = ?2";

void pause_task_at_step(const db::DbPool& pool, std::string_view id, std::int64_t step) {
  auto connection = pool.acquire();
  if (!connection) return;
  (void)(*connection)->execute(kPauseAtStep, step, id);
}

constexpr std::string_view kQueueTask =
    "INSERT INTO task_queue (id, task_type, payload, status) VALUES (?1, ?2, ?3, 'PENDING')";

Result<std::string> queue_task(db::Connection& connection, std::string_view task_type, std::string_view payload) {
  std::string id = peer_sync::new_uuid_v4();
  KESTRO_TRY_STATUS(connection.execute(kQueueTask, id, task_type, payload));
  return id;
}

// EXISTS gives one row holding 0 or 1. The payload is compared as exact text, so producers must
// write the same work in the same way for a duplicate to be found.
constexpr std::string_view kHasOpenTask =
    "SELECT EXISTS (SELECT 1 FROM task_queue WHERE task_type = ?1 AND payload = ?2 "
    "AND status IN ('PENDING', 'RUNNING', 'PAUSED')) AS open";

Result<bool> has_open_task(db::Connection& connection, std::string_view task_type, std::string_view payload) {
  KESTRO_TRY(auto row, connection.query_one(kHasOpenTask, task_type, payload));
  if (!row) return false;
  KESTRO_TRY(const std::int64_t open, row->integer("open"));
  return open != 0;
}

std::optional<std::int64_t> parse_doc_id(std::string_view payload) {
  std::string_view digits = payload;
  // `from_chars` accepts a leading minus but no plus, so one plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Refuses a lone "+" as well as "+-5", which would otherwise parse as -5 once the plus is gone.
  // A non-empty `digits` means that `payload` has a first character to look at.
  if (digits.empty() || (digits.front() == '-' && payload.front() == '+')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fit and use up the whole text: "9223372036854775808" is out of range, and
  // "12a" stops before its end.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Stops at the first registration that fails and returns its error; commands added before it are
// not taken back.
Status register_task_commands(shell::CommandRegistry& registry) {
  using shell::CommandCall;
  using shell::Reply;
  KESTRO_TRY_STATUS(registry.add(
      "task_create",
      [](const CommandCall& c) -> Reply {
        // Absent numbers take the defaults here, while an absent payload stays empty and is stored
        // as NULL.
        KESTRO_TRY(std::string id,
                   task_create(c.state<db::DbPool>(),
                               NewTask{.task_type = c.text("taskType"),
                                       .payload = c.optional_text("payload"),
                                       .priority = c.optional_integer("priority").value_or(kDefaultPriority),
                                       .max_steps = c.optional_integer("maxSteps").value_or(kDefaultMaxSteps)}));
        return json::Value(std::move(id));
      },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "task_list",
      [](const CommandCall& c) -> Reply {
        KESTRO_TRY(auto tasks, task_list(c.state<db::DbPool>(), c.optional_text("statusFilter")));
        return json::to_value(tasks);
      },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "task_get",
      [](const CommandCall& c) -> Reply {
        KESTRO_TRY(TaskRecord task, task_get(c.state<db::DbPool>(), c.text("taskId")));
        return json::to_value(task);
      },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "task_pause",
      [](const CommandCall& c) -> Reply { return as_null(task_pause(c.state<db::DbPool>(), c.text("taskId"))); },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "task_resume",
      [](const CommandCall& c) -> Reply { return as_null(task_resume(c.state<db::DbPool>(), c.text("taskId"))); },
      needs_pool()));
  return registry.add(
      "task_cancel",
      [](const CommandCall& c) -> Reply { return as_null(task_cancel(c.state<db::DbPool>(), c.text("taskId"))); },
      needs_pool());
}

}  // namespace kestro::task_queue
