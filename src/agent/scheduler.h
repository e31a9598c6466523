// The agent's scheduler: the one loop that turns queued task rows into
// running attempts, the step runner that runs one attempt under its time
// limit and records the outcome, and the start-up recovery of rows that an
// earlier process left RUNNING.
//
// A pass counts the RUNNING rows (at most two run), decides whether the user
// is away (idle for two minutes, embed-now on, or the last input unreadable),
// drops the queued vault work of removed documents, picks the due rows (vault
// work only while the user is away), marks them RUNNING and runs them side
// by side, waiting for all of them. A pass that picked nothing while the user
// is away clears a batch of removed documents' chunks; a pass that did no work
// ends embed-now once no vault task is left. Then it sleeps: 100 ms after
// work, 5 s otherwise, on the runtime's scheduler. While the database file
// is damaged (db/vault_damage.h) a pass does nothing but sleep.
//
// A step starts only when its RUNNING mark changed the row; otherwise the row
// waits for a later pass (a step on a row still PENDING would record nothing
// and run again in every pass without counting an attempt). An outcome update
// that fails is tried again up to three times, a second apart, so that a busy
// database does not leave rows RUNNING that hold the two slots until the next
// start.
//
// The passes run on the blocking pool; the attempts run through the executor
// on the blocking pool and their time limits on the runtime's scheduler. The
// loop ends only with the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task_executor.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/app_handle.h"
#include "task_queue/task_scheduling.h"

namespace kestro::agent {

inline constexpr std::string_view kTaskCompletedEvent = "task-completed";
inline constexpr std::string_view kTaskDeadLetterEvent = "task-dead-letter";
inline constexpr std::string_view kTaskInterruptedEvent = "task-interrupted";

inline constexpr std::int64_t kRunningSlots = 2;
inline constexpr std::chrono::milliseconds kSleepAfterWork{100};
inline constexpr std::chrono::seconds kSleepWithoutWork{5};
inline constexpr std::int64_t kClearBatchSize = 500;
inline constexpr std::chrono::seconds kStepTimeLimit{60};
inline constexpr std::string_view kStepTimeoutText = "Tool timeout (60s exceeded)";
inline constexpr int kOutcomeUpdateRetries = 3;
inline constexpr std::chrono::seconds kOutcomeRetryPause{1};
// A failed attempt waits before the next one, four times longer after each
// failure (30 s, 2 min, ...), so a disk that is full for a while or a server
// that restarts does not use up the attempts at once.
inline constexpr std::chrono::seconds kFirstRetryPause{30};

// The wait after the `failures`-th failed attempt (1 for the first).
Duration retry_pause(std::int64_t failures);

// The program's close as the task runner sees it. Once it has begun, no
// attempt starts, the running ones are cancelled, and an attempt they end is
// not a failed one: its row goes back to the queue as it was. One per
// program, in the managed state; any thread.
class TaskClose {
 public:
  // Notes a running attempt; false once the close has begun (the attempt
  // does not start).
  bool track(const std::string& id, const CancelToken& cancel);
  void untrack(const std::string& id);
  // Begins the close and cancels every tracked attempt.
  void begin();
  bool closing() const;

 private:
  mutable std::mutex mu_;
  bool closing_ = false;
  std::map<std::string, CancelToken> running_;
};

// The task queue's part of the program's exit (a close of the window,
// SIGTERM or SIGINT, before prepare-exit): the close begins and every RUNNING
// row goes back to PENDING with its retry count as it was, so that a close in
// the middle of an attempt never counts as a failure. Blocking.
void release_tasks_for_exit(const shell::AppHandle& app);

// One attempt of a task: the executor of the program, or a test's.
using Executor = std::function<Result<std::string>(const TaskContext&, const TaskRun&)>;

// Opened by the recovery once it has read and released the rows an earlier
// process left RUNNING (also when that failed); the scheduler's first pass
// waits for it, so that the recovery never counts this run's marks as
// interrupted. Any thread.
class StartLatch {
 public:
  void open();
  // Runs `fn` now when the latch is open, otherwise on the thread that opens it.
  void when_open(std::function<void()> fn);
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

struct SchedulerOptions {
  // Null: execute_task.
  Executor executor;
  // The first pass waits for it; null: no wait.
  std::shared_ptr<StartLatch> start_latch;
  // Called with each sleep once it is set (tests follow the passes by it).
  std::function<void(Duration)> on_sleep;
};

// Starts the loop; it runs until the runtime stops.
void run_agent_scheduler(const shell::AppHandle& app, const db::DbPool& pool, SchedulerOptions options = {});

// One attempt of a picked (and marked) task: the start line, the executor
// under the 60-second limit (when it passes, the attempt's token is
// cancelled, the executor's end is awaited and the attempt fails with
// kStepTimeoutText), the outcome on the row while it is RUNNING, the event
// and the outcome line. "task-completed" goes out unless the row had left
// RUNNING (a task paused during its step is not announced as completed).
// The retry line shows a planning goal only by its length. `done` runs once
// all of it is out. Returns at once.
void run_task_step(const shell::AppHandle& app, const db::DbPool& pool, const Executor& executor,
                   const task_queue::PickedTask& task, std::function<void()> done);

// Counts every RUNNING row (left by a crash or a kill: a close puts its rows
// back) as an interrupted attempt: back to PENDING
// ("task-interrupted") or, at its third, DEAD_LETTER ("task-dead-letter").
// Blocking.
void recover_interrupted_tasks(const shell::AppHandle& app, const db::DbPool& pool);

struct RecoveryOptions {
  // Runs before the read of the RUNNING rows (tests slow the recovery here).
  std::function<void()> before_read;
};

// The start-up task on the blocking pool: the recovery on the app's pool,
// then the latch opens, then a stored web-search key replaces the one from
// the environment; a debug line says when all of it is done.
void start_task_recovery(const shell::AppHandle& app, std::shared_ptr<StartLatch> latch, RecoveryOptions options = {});

// The scheduler on the app's pool, after the latch.
void start_agent_scheduler(const shell::AppHandle& app, std::shared_ptr<StartLatch> latch);

}  // namespace kestro::agent
