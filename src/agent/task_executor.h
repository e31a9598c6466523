// The task executor: one attempt of one task of the queue. It dispatches on
// the exact task type; an EMBED_DOCUMENT attempt embeds the document's chunks
// that have no vector yet, 32 at a time, stores each batch's vectors and
// their index codes in one transaction, and stops once 44 seconds
// have passed or the user is back at the keyboard (unless embed-now is on),
// queuing the rest of the document as a new task. OCR_DOCUMENT goes to the
// text recognition, PLANNING to the goal planning loop, fs_read, web_search
// and python_exec to the tool tasks, and any other type to the route-model
// probe.
//
// Blocking: run it on the blocking pool. Its waits (database, HTTP requests
// with their time-outs on the runtime's scheduler, the in-process embedder)
// are bounded; a cancelled token stops it before its next request or write,
// so the caller that gave up on it leaves no half-written batch behind.
// Failures are the attempt's failure text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::app_state {
struct OrchestratorSlot;
}

namespace kestro::ocr {
struct OcrTools;
}

namespace kestro::agent {

inline constexpr std::string_view kTaskProgressEvent = "task-progress";

inline constexpr std::size_t kEmbedBatchSize = 32;
// No batch starts once more than this many whole seconds have passed.
inline constexpr std::int64_t kEmbedBudgetSeconds = 44;
// The user counts as present within this many milliseconds of the last input.
inline constexpr std::uint32_t kUserPresentWithinMs = 120000;
inline constexpr std::int64_t kStepBeforeFirstBatch = 2;
inline constexpr std::int64_t kStepAfterBatch = 4;

// What an attempt runs with.
struct TaskContext {
  shell::AppHandle app;
  db::DbPool pool;
  CancelToken cancel;
  // Starts the vector index's training after an embedding attempt and
  // returns at once; null: the process's trainer in the managed state.
  std::function<void()> request_training;
  // The query orchestrator that the tool tasks lock; null: the app state's.
  std::shared_ptr<app_state::OrchestratorSlot> orchestrator;
  // The page renderer and recogniser of OCR_DOCUMENT attempts; null: PDFium
  // and Tesseract on the runtime's clock.
  std::shared_ptr<const ocr::OcrTools> ocr_tools;
};

// The task as the queue holds it.
struct TaskRun {
  std::string id;
  std::string task_type;
  std::optional<std::string> payload;
  std::int64_t max_steps = 0;
};

// One attempt: the success text (the task's output) or the failure text.
Result<std::string> execute_task(const TaskContext& context, const TaskRun& task);

// Records the step on the task's row (a failure is dropped) and announces it
// with "task-progress" {"maxSteps", "step", "taskId"}.
void record_task_step(const TaskContext& context, const TaskRun& task, std::int64_t step);

// The EMBED_DOCUMENT branch.
Result<std::string> embed_document_task(const TaskContext& context, const TaskRun& task);

}  // namespace kestro::agent
