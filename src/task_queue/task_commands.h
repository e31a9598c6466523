// The task queue's table and the UI commands that manage it: create, list,
// read, pause, resume and cancel a task. This module is the only code with
// SQL on `task_queue`; the agent (continuation rows, step progress, the
// continue command) and the vault's producers go through the functions here.
//
// Blocking: every function takes a pooled connection and runs one statement
// (the commands run on the blocking pool). A database failure gives the SQL
// layer's own message unchanged; pause, resume and cancel succeed whether or
// not their status condition let them change the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"
#include "task_queue/task_record.h"

namespace kestro::task_queue {

// Task types the program itself queues or runs.
inline constexpr std::string_view kEmbedDocument = "EMBED_DOCUMENT";
inline constexpr std::string_view kOcrDocument = "OCR_DOCUMENT";
inline constexpr std::string_view kPlanning = "PLANNING";

inline constexpr std::int64_t kDefaultPriority = 0;
inline constexpr std::int64_t kDefaultMaxSteps = 10;
// task_list answers at most this many rows, newest first.
inline constexpr std::int64_t kListLimit = 200;

// "NOT_FOUND: Task '<id>' does not exist."
std::string task_not_found_text(std::string_view id);

struct NewTask {
  std::string task_type;
  std::optional<std::string> payload;
  std::int64_t priority = kDefaultPriority;
  std::int64_t max_steps = kDefaultMaxSteps;
};

// Inserts a PENDING row under a new random version-4 id and gives the id.
// Neither the type nor the numbers are checked: 0 and negative values are
// stored as given.
Result<std::string> task_create(const db::DbPool& pool, const NewTask& task);
// Newest first, at most kListLimit; with a filter only rows whose status is
// exactly that text.
Result<std::vector<TaskRecord>> task_list(const db::DbPool& pool, const std::optional<std::string>& status_filter);
// The task, or task_not_found_text.
Result<TaskRecord> task_get(const db::DbPool& pool, std::string_view id);
// PENDING or RUNNING becomes PAUSED.
Status task_pause(const db::DbPool& pool, std::string_view id);
// FAILED, PAUSED or DEAD_LETTER becomes PENDING with a fresh retry count;
// the step counters, the completion time and the dead-letter reason stay.
Status task_resume(const db::DbPool& pool, std::string_view id);
// PENDING or PAUSED becomes FAILED, "Cancelled by user".
Status task_cancel(const db::DbPool& pool, std::string_view id);

// A PAUSED task back to PENDING with `extra_steps` more steps; false when no
// row was PAUSED under that id.
Result<bool> continue_paused_task(const db::DbPool& pool, std::string_view id, std::int64_t extra_steps);

// Records a running task's progress; a database failure is dropped.
void set_task_step_index(const db::DbPool& pool, std::string_view id, std::int64_t step);
// A task that stops itself at its step limit: PAUSED at `step`; a database
// failure is dropped.
void pause_task_at_step(const db::DbPool& pool, std::string_view id, std::int64_t step);

// A PENDING row of a producer (vault work, a continuation) with every other
// column at its default; gives the new id.
Result<std::string> queue_task(db::Connection& connection, std::string_view task_type, std::string_view payload);

// Whether a PENDING, RUNNING or PAUSED row of `task_type` with `payload`
// is there (a producer queues no second one).
Result<bool> has_open_task(db::Connection& connection, std::string_view task_type, std::string_view payload);

// A document id as a producer writes it in a payload: a whole signed 64-bit
// decimal number with an optional sign, nothing else (no blanks).
std::optional<std::int64_t> parse_doc_id(std::string_view payload);

// task_create, task_list, task_get, task_pause, task_resume and task_cancel.
Status register_task_commands(shell::CommandRegistry& registry);

}  // namespace kestro::task_queue
