// The statements of the agent's scheduler, step runner and start-up
// recovery on `task_queue`: the running count, the drop of queued vault work
// of removed documents, the pick of due rows, the RUNNING mark, the three
// outcomes of an attempt (each changes the row only while it is still
// RUNNING, so a task paused during its step keeps its status) and the
// release of rows an earlier process left RUNNING.
//
// Blocking: each function takes a pooled connection and runs one statement.
// A database failure gives the SQL layer's own message unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"

namespace kestro::task_queue {

// The number of attempts a task gets; the retry count names the attempts
// that failed or were cut short.
inline constexpr std::int64_t kMaxAttempts = 3;

// A row as the scheduler picked it.
struct PickedTask {
  std::string id;
  std::string task_type;
  std::optional<std::string> payload;
  std::int64_t step_index = 0;
  std::int64_t max_steps = 0;
  std::int64_t retry_count = 0;
  friend bool operator==(const PickedTask&, const PickedTask&) = default;
};

// Rows with status RUNNING.
Result<std::int64_t> count_running_tasks(const db::DbPool& pool);

// Deletes the PENDING EMBED_DOCUMENT and OCR_DOCUMENT rows whose document is
// soft-deleted; gives the number of rows deleted.
Result<std::int64_t> drop_removed_document_tasks(const db::DbPool& pool);

// Up to `limit` PENDING rows due by `now_unix` (seconds since 1970 on the
// runtime's clock), highest priority first, then oldest; vault tasks only
// when `vault_work` (the user is away or embed-now is on). A row whose values
// cannot be read as a task is left out.
Result<std::vector<PickedTask>> pick_due_tasks(const db::DbPool& pool, std::int64_t limit, bool vault_work,
                                               std::int64_t now_unix);

// Marks the row RUNNING with its start time; gives the number of rows
// changed (0: no row under that id).
Result<std::int64_t> mark_task_running(const db::DbPool& pool, std::string_view id);

// PENDING or RUNNING vault tasks.
Result<std::int64_t> count_vault_tasks_left(const db::DbPool& pool);

// The outcomes of an attempt, while the row is RUNNING; each gives the
// number of rows changed.
Result<std::int64_t> complete_running_task(const db::DbPool& pool, std::string_view id, std::int64_t max_steps);
// A failed attempt: PENDING again, due at `due_unix` (seconds since 1970).
Result<std::int64_t> retry_running_task(const db::DbPool& pool, std::string_view id, std::string_view error,
                                        std::int64_t retry_count, std::int64_t due_unix);
Result<std::int64_t> dead_letter_running_task(const db::DbPool& pool, std::string_view id, std::string_view error,
                                              std::string_view reason, std::int64_t retry_count);

// Attempts ended by the program's own close: every RUNNING row (or the one
// under `id`) back to PENDING as it was, its retry count and error kept.
Result<std::int64_t> release_running_tasks(const db::DbPool& pool);
Result<std::int64_t> release_running_task(const db::DbPool& pool, std::string_view id);

// A row left RUNNING by an earlier process.
struct InterruptedTask {
  std::string id;
  std::int64_t step_index = 0;
  std::int64_t max_steps = 0;
  std::int64_t retry_count = 0;
};

// Every RUNNING row, in the order the database gives them. A row whose values
// cannot be read is left out.
Result<std::vector<InterruptedTask>> read_running_tasks(const db::DbPool& pool);
// The interrupted row back to PENDING with its new retry count.
Result<std::int64_t> requeue_interrupted_task(const db::DbPool& pool, std::string_view id, std::int64_t retry_count);
// The interrupted row given up.
Result<std::int64_t> dead_letter_interrupted_task(const db::DbPool& pool, std::string_view id, std::string_view reason,
                                                  std::int64_t retry_count);

}  // namespace kestro::task_queue
