/*
 * Turns due task rows into attempts through a chain of callbacks, with no thread held between
 * passes. A pass marks rows RUNNING and gives each to run_task_step; the executor's result goes to
 * record_outcome, which settles the row, and the last attempt to finish posts end_pass, whose
 * pause posts the next pass. Passes of one loop therefore do not overlap. Two shared objects steer
 * this: the StartLatch holds the first pass until recovery has dealt with old RUNNING rows, and
 * the TaskClose in the managed state tells every stage that the program is closing. Recovery must
 * come before the first mark.
 */
#include "agent/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_commands.h"
#include "agent/goal_plan.h"
#include "base/error_outline.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/progress.h"
#include "query/orchestrator/web_search_key.h"
#include "vault/embed_now.h"
#include "vault/purge.h"

namespace kestro::agent {
namespace {

using task_queue::kMaxAttempts;
using task_queue::PickedTask;

// ------------------------------------------------------------------ the loop

// Away: idle for two minutes, embed-now on, or the last input unreadable.
bool user_away(const shell::AppHandle& app, bool embed_now) {
  const std::optional<platform::LastInput> input = vault::read_last_input(app);
  if (!input) return true;
  return platform::idle_ms(*input) >= kUserPresentWithinMs || embed_now;
}

// Nothing owns the loop but its own callbacks: each one posted holds self, so the object lives
// while a pass, an attempt or a pause is pending. It has to be created by make_shared, or
// shared_from_this throws.
class SchedulerLoop : public std::enable_shared_from_this<SchedulerLoop> {
 public:
  SchedulerLoop(shell::AppHandle app, db::DbPool pool, SchedulerOptions options)
      : app_(std::move(app)), pool_(std::move(pool)), options_(std::move(options)) {
    if (!options_.executor) options_.executor = execute_task;
  }

  void start() {
    progress::line(kLogTarget, "[AGENT] Autonomous Scheduler Loop started.");
    auto self = shared_from_this();
    if (options_.start_latch) {
      options_.start_latch->when_open([self] { self->post_pass(); });
    } else {
      post_pass();
    }
  }

 private:
  // The answers a pass took at its start, copied into the callbacks. end_pass thus decides by the
  // same embed-now and away values that chose the tasks, even if the user has come back meanwhile.
  struct Pass {
    bool embed_now = false;
    bool away = false;
    bool has_slot = false;
    bool did_work = false;
  };

  void post_pass() {
    auto self = shared_from_this();
    app_.runtime().post_blocking([self] { self->pass(); });
  }

  // Blocking: the start of a pass up to the steps.
  void pass() {
    Pass round;
    // On a damaged file (or one that failed its integrity check) the tasks
    // wait, and nothing of the pass is written, until it is restored.
    if (!pool_.damage().background_writes_allowed()) {
      // With every flag still false, end_pass skips both the clean-up and the end of embed-now and
      // goes straight to the 5 s sleep.
      end_pass(round);
      return;
    }
    const auto running = task_queue::count_running_tasks(pool_);
    // A count that cannot be read is taken as 0, which gives two slots. The max keeps the result
    // from going negative: three RUNNING rows would give -1 and become 0.
    const std::int64_t slots = std::max<std::int64_t>(0, kRunningSlots - (running ? *running : 0));
    round.embed_now = vault::embed_now_flag(app_).load();
    round.away = user_away(app_, round.embed_now);
    round.has_slot = slots > 0;
    std::vector<PickedTask> marked;
    if (round.has_slot) {
      if (auto dropped = task_queue::drop_removed_document_tasks(pool_); !dropped) {
        log::warn(kLogTarget, "[AGENT] could not drop tasks of removed documents: {}", dropped.error().message);
      }
      // Whole seconds from the runtime's clock, the same clock that record_outcome uses for a
      // retry's due time, so the two can be compared.
      const std::int64_t now_unix =
          std::chrono::duration_cast<std::chrono::seconds>(app_.runtime().clock().now().time_since_epoch()).count();
      // During a close the pick is replaced by an empty list, so no further row is marked RUNNING.
      auto picked = closing() ? Result<std::vector<PickedTask>>(std::vector<PickedTask>())
                              : task_queue::pick_due_tasks(pool_, slots, round.away, now_unix);
      if (picked && !picked->empty()) {
        // Picking counts as work even if no mark succeeds, so the next pass follows after 100 ms.
        round.did_work = true;
        for (PickedTask& task : *picked) {
          auto changed = task_queue::mark_task_running(pool_, task.id);
          // A successful update that changed 0 rows is passed over silently: the row was no longer
          // there to be marked. Only a failed update is logged.
          if (changed && *changed > 0) {
            marked.push_back(std::move(task));
          } else if (!changed) {
            log::warn(kLogTarget, "[AGENT] task {} not started, it stays queued: {}", task.id, changed.error().message);
          }
        }
      }
    }
    if (marked.empty()) {
      end_pass(round);
      return;
    }
    auto self = shared_from_this();
    // The counter holds the full number before the first step starts, so a step that ends at once
    // cannot bring it to zero while others are still to be started.
    auto left = std::make_shared<std::atomic<std::size_t>>(marked.size());
    for (const PickedTask& task : marked) {
      run_task_step(app_, pool_, options_.executor, task, [self, left, round] {
        // fetch_sub gives the value before the subtraction: with two tasks the first to finish
        // gets 2 and returns, the second gets 1 and ends the pass. A step that never called done
        // would stop the loop for good.
        if (left->fetch_sub(1) != 1) return;
        self->app_.runtime().post_blocking([self, round] { self->end_pass(round); });
      });
    }
  }

  // Blocking: the clean-up, the end of embed-now and the sleep.
  void end_pass(Pass round) {
    // Clearing waits for a pass with a free slot, no user and nothing picked. A batch that removed
    // something sets did_work, so the next batch follows after 100 ms and embed-now stays on.
    if (round.has_slot && round.away && !round.did_work) {
      auto cleared = vault::clear_removed_documents(pool_, kClearBatchSize);
      if (!cleared) {
        log::warn(kLogTarget, "[vault] clearing removed documents failed: {}", cleared.error().message);
      } else if (*cleared > 0) {
        round.did_work = true;
        log::info(kLogTarget, "[vault] cleared {} chunk(s)/vector(s) of removed documents", *cleared);
      }
    }
    if (round.embed_now && !round.did_work) end_embed_now_when_done();
    const Duration rest = round.did_work ? Duration(kSleepAfterWork) : Duration(kSleepWithoutWork);
    auto self = shared_from_this();
    pause_then(app_.runtime(), rest, [self](Status slept) {
      // This is the only link to the next pass. A pause that ends with an error posts nothing, and
      // the loop is then released with its last callback.
      if (slept) self->post_pass();
    });
    if (options_.on_sleep) options_.on_sleep(rest);
  }

  bool closing() const { return app_.state().get_or_create<TaskClose>()->closing(); }

  void end_embed_now_when_done() {
    const auto left = task_queue::count_vault_tasks_left(pool_);
    // An unreadable count leaves embed-now on; a later idle pass asks again.
    if (!left || *left > 0) return;
    vault::embed_now_flag(app_).exchange(false);
    json::Object payload;
    payload.insert_or_assign("on", json::Value(false));
    app_.emit(vault::kEmbedNowEvent, json::Value(std::move(payload)));
  }

  shell::AppHandle app_;
  db::DbPool pool_;
  SchedulerOptions options_;
};

// ------------------------------------------------------------ the step runner

// An outcome update while the row is RUNNING, tried again a second apart on
// the runtime's scheduler when it fails.
// Gives the number of rows changed, nothing when every try failed.
template <class Update>
std::optional<std::int64_t> update_outcome(Runtime& runtime, std::string_view id, Update update) {
  // The retry number runs from 0 to kOutcomeUpdateRetries, so with 3 the update is tried four
  // times with three pauses between. A pause that fails ends the attempts early.
  for (int retry = 0;; ++retry) {
    auto updated = update();
    if (updated) return *updated;
    if (retry == kOutcomeUpdateRetries) {
      log::error(kLogTarget, "[AGENT] could not record the outcome of task {}: {}", id, updated.error().message);
      return std::nullopt;
    }
    log::debug(kLogTarget, "[AGENT] outcome of task {} not recorded, trying again: {}", id, updated.error().message);
    if (!pause_blocking(runtime, kOutcomeRetryPause)) return std::nullopt;
  }
}

// The error as the retry line shows it: its kind and status and the length of
// the rest (a planning goal, a server's echo of the request), never the rest.
std::string loggable_error(const std::string& error) {
  // The fixed text is kept and what follows it is replaced by its size: with 14 bytes after the
  // prefix the line ends in "(14 bytes)".
  if (error.starts_with(kNoStepsError)) {
    return fmt::format("{}({} bytes)", kNoStepsError, error.size() - kNoStepsError.size());
  }
  return log::error_outline(error);
}

// Blocking: the outcome of one attempt on the row, its event and its line.
void record_outcome(const shell::AppHandle& app, const db::DbPool& pool, const PickedTask& task,
                    const Result<std::string>& outcome) {
  Runtime& runtime = app.runtime();
  if (outcome) {
    // Success is handled before the close is looked at, so an attempt that finished its work
    // during a close is still recorded as completed.
    const std::optional<std::int64_t> changed = update_outcome(
        runtime, task.id, [&] { return task_queue::complete_running_task(pool, task.id, task.max_steps); });
    // A row paused while its step ran (by the user, or by the planning loop
    // at its step limit) did not complete: it is announced by nobody here.
    if (!changed || *changed > 0) {
      json::Object payload;
      payload.insert_or_assign("taskId", json::Value(task.id));
      payload.insert_or_assign("output", json::Value(*outcome));
      app.emit(kTaskCompletedEvent, json::Value(std::move(payload)));
    }
    progress::line(kLogTarget, fmt::format("[AGENT] Task {} COMPLETED", task.id));
    return;
  }
  const std::string& error = outcome.error().message;
  if (app.state().get_or_create<TaskClose>()->closing()) {
    // Ended by the close, not failed: the row goes back as it was.
    update_outcome(runtime, task.id, [&] { return task_queue::release_running_task(pool, task.id); });
    progress::line(kLogTarget, fmt::format("[AGENT] Task {} back in the queue: the program is closing", task.id));
    return;
  }
  // This attempt is included. With a limit of three, a row at retry_count 0 or 1 goes back to
  // PENDING as 1 or 2, and a row at 2 becomes DEAD_LETTER.
  const std::int64_t retries = task.retry_count + 1;
  if (retries < kMaxAttempts) {
    // The due time is stored as a moment, not a length, so the wait goes on across a restart. The
    // first failure gives now + 30 s and the second now + 2 min, before scaled_pause is applied.
    const std::int64_t due_unix = std::chrono::duration_cast<std::chrono::seconds>(
                                      (runtime.clock().now() + scaled_pause(retry_pause(retries))).time_since_epoch())
                                      .count();
    update_outcome(runtime, task.id,
                   [&] { return task_queue::retry_running_task(pool, task.id, error, retries, due_unix); });
    progress::line(kLogTarget, fmt::format("[AGENT] Task {} \u2192 PENDING retry {}/{}: {}", task.id, retries,
                                           kMaxAttempts, loggable_error(error)));
    return;
  }
  // The row and the event get the full error text. The progress line below gives only the number
  // of attempts, since the log must not hold goals or paths.
  const std::string reason = fmt::format("Failed after {} attempt(s): {}", retries, error);
  update_outcome(runtime, task.id,
                 [&] { return task_queue::dead_letter_running_task(pool, task.id, error, reason, retries); });
  json::Object payload;
  payload.insert_or_assign("taskId", json::Value(task.id));
  payload.insert_or_assign("reason", json::Value(reason));
  payload.insert_or_assign("error", json::Value(error));
  app.emit(kTaskDeadLetterEvent, json::Value(std::move(payload)));
  progress::line(kLogTarget, fmt::format("[AGENT] Task {} \u2192 DEAD_LETTER after {} retries", task.id, retries));
}

// One attempt's race between the executor and the time limit.
struct Attempt {
  std::mutex mu;
  bool ended = false;
  bool timed_out = false;
  TimerId timer = 0;
  CancelToken cancel;
};

}  // namespace

// ------------------------------------------------------------------- latch

void StartLatch::open() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (open_) return;
    open_ = true;
    // The callbacks are taken out under the lock and run after it is released, so one that calls
    // back into the latch does not deadlock. A second open returns early, so each runs once.
    waiting.swap(waiting_);
  }
  for (auto& fn : waiting) fn();
}

void StartLatch::when_open(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // The test and the push share one lock with open(), so a callback is either in the list that
    // open() takes or sees the latch open and runs here. None is lost in between.
    if (!open_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool StartLatch::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ------------------------------------------------------------------ close

Duration retry_pause(std::int64_t failures) {
  Duration pause = kFirstRetryPause;
  // Gives 30 s, 2 min, 8 min and 32 min for 1 to 4 failures; the fifth would be 128 min and is cut
  // to one hour. The loop stops once an hour is reached, so a large count cannot overflow. Zero or
  // less gives 30 s.
  for (std::int64_t i = 1; i < failures && pause < std::chrono::hours(1); ++i) pause *= 4;
  return std::min<Duration>(pause, std::chrono::hours(1));
}

bool TaskClose::track(const std::string& id, const CancelToken& cancel) {
  std::lock_guard lock(mu_);
  // The check and the insert are under the lock in which begin() sets closing_, so an attempt is
  // either refused here or in the map that begin() cancels.
  if (closing_) return false;
  running_.insert_or_assign(id, cancel);
  return true;
}

void TaskClose::untrack(const std::string& id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

void TaskClose::begin() {
  std::map<std::string, CancelToken> running;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // The tokens are copied and cancelled outside the lock, so an attempt woken by its cancel can
    // reach untrack() or closing() without waiting for the rest. This relies on a copied token
    // cancelling the attempt it was copied from.
    running = running_;
  }
  for (const auto& [id, cancel] : running) cancel.cancel();
}

bool TaskClose::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void release_tasks_for_exit(const shell::AppHandle& app) {
  // The close has to begin before the rows are put back. Otherwise a new attempt could still
  // start, or a cancelled one could be recorded as a failure.
  app.state().get_or_create<TaskClose>()->begin();
  const auto pool = app.state().get<db::DbPool>();
  if (!pool) return;
  auto released = task_queue::release_running_tasks(*pool);
  if (!released) {
    log::warn(kLogTarget, "[AGENT] closing: running tasks not put back: {}", released.error().message);
  } else if (*released > 0) {
    log::info(kLogTarget, "[AGENT] closing: {} running task(s) back in the queue as they were", *released);
  }
}

// ----------------------------------------------------------------- the loop

void run_agent_scheduler(const shell::AppHandle& app, const db::DbPool& pool, SchedulerOptions options) {
  std::make_shared<SchedulerLoop>(app, pool, std::move(options))->start();
}

void start_agent_scheduler(const shell::AppHandle& app, std::shared_ptr<StartLatch> latch) {
  const auto pool = app.state().get<db::DbPool>();
  if (!pool) return;
  run_agent_scheduler(app, *pool, SchedulerOptions{.executor = {}, .start_latch = std::move(latch), .on_sleep = {}});
}

// ------------------------------------------------------------ the step runner

void run_task_step(const shell::AppHandle& app, const db::DbPool& pool, const Executor& executor,
                   const PickedTask& task, std::function<void()> done) {
  progress::line(kLogTarget, fmt::format("[AGENT] Task {} ({}) \u2014 step {}/{} retry {}/{}", task.id, task.task_type,
                                         task.step_index, task.max_steps, task.retry_count, kMaxAttempts));
  Runtime& runtime = app.runtime();
  auto attempt = std::make_shared<Attempt>();
  // The limit is set before the attempt starts: a test that sees the
  // executor at work finds the timer there.
  const TimerId timer = runtime.call_after(kStepTimeLimit, [attempt] {
    {
      std::lock_guard lock(attempt->mu);
      // The executor finished first and its result stands, even if the timer fired before it could
      // be cancelled.
      if (attempt->ended) return;
      attempt->timed_out = true;
    }
    // The executor stops at its wait; its open transaction rolls back.
    attempt->cancel.cancel();
  });
  {
    std::lock_guard lock(attempt->mu);
    attempt->timer = timer;
  }
  auto close = app.state().get_or_create<TaskClose>();
  if (!close->track(task.id, attempt->cancel)) {
    // The row is already marked RUNNING, so it is released here without counting a retry. done
    // still has to run, because the pass counts its calls.
    runtime.cancel_timer(timer);
    (void)task_queue::release_running_task(pool, task.id);
    done();
    return;
  }
  // The context carries the same token that TaskClose tracks and the timer cancels, so the
  // executor has one thing to watch for both the close and the time limit.
  TaskContext context{.app = app,
                      .pool = pool,
                      .cancel = attempt->cancel,
                      .request_training = {},
                      .orchestrator = nullptr,
                      .ocr_tools = nullptr};
  TaskRun run{.id = task.id, .task_type = task.task_type, .payload = task.payload, .max_steps = task.max_steps};
  runtime.spawn_blocking(
      [executor, context = std::move(context), run = std::move(run)] { return executor(context, run); },
      [app, pool, task, attempt, close, done = std::move(done)](Result<std::string> result) mutable {
        close->untrack(task.id);
        bool timed_out = false;
        {
          std::lock_guard lock(attempt->mu);
          attempt->ended = true;
          timed_out = attempt->timed_out;
        }
        app.runtime().cancel_timer(attempt->timer);
        // The time limit wins over whatever the executor returned: a success that arrives after
        // timed_out was set is recorded as a failed attempt with the timeout text.
        Result<std::string> outcome =
            timed_out ? Result<std::string>(fail(std::string(kStepTimeoutText))) : std::move(result);
        // Recording goes to the blocking pool because it writes to the database and may pause for
        // seconds between tries.
        app.runtime().post_blocking([app, pool, task, outcome = std::move(outcome), done = std::move(done)] {
          record_outcome(app, pool, task, outcome);
          // done comes after the outcome, so the next pass counts RUNNING rows with this one
          // already settled, unless its update failed.
          done();
        });
      });
}

// ---------------------------------------------------------------- recovery

void recover_interrupted_tasks(const shell::AppHandle& app, const db::DbPool& pool) {
  const auto rows = task_queue::read_running_tasks(pool);
  if (!rows) return;
  for (const task_queue::InterruptedTask& task : *rows) {
    const std::int64_t retries = task.retry_count + 1;
    // The same limit as for a failed attempt, but no due time is passed on. The step index is
    // reported as it stood, for example "(Step 2 of 10)".
    if (retries < kMaxAttempts) {
      (void)task_queue::requeue_interrupted_task(pool, task.id, retries);
      json::Object payload;
      payload.insert_or_assign("taskId", json::Value(task.id));
      payload.insert_or_assign("step", json::Value(task.step_index));
      payload.insert_or_assign("maxSteps", json::Value(task.max_steps));
      payload.insert_or_assign("retryCount", json::Value(retries));
      payload.insert_or_assign("message", json::Value(fmt::format("Mission Interrupted. Resume Agent (Step {} of {})?",
                                                                  task.step_index, task.max_steps)));
      app.emit(kTaskInterruptedEvent, json::Value(std::move(payload)));
      progress::line(kLogTarget, fmt::format("[AGENT] Task {} recovered at step {}/{} (retry {}/{})", task.id,
                                             task.step_index, task.max_steps, retries, kMaxAttempts));
      continue;
    }
    const std::string reason = fmt::format("Crashed {} time(s) \u2014 permanently failed.", retries);
    (void)task_queue::dead_letter_interrupted_task(pool, task.id, reason, retries);
    json::Object payload;
    payload.insert_or_assign("taskId", json::Value(task.id));
    payload.insert_or_assign("reason", json::Value(reason));
    app.emit(kTaskDeadLetterEvent, json::Value(std::move(payload)));
    progress::line(kLogTarget, fmt::format("[AGENT] Task {} \u2192 DEAD_LETTER (crashed {} times)", task.id, retries));
  }
}

void start_task_recovery(const shell::AppHandle& app, std::shared_ptr<StartLatch> latch, RecoveryOptions options) {
  const bool posted = app.runtime().post_blocking([app, latch, options = std::move(options)] {
    {
      // The scheduler may start once the rows are read and released,
      // whatever became of them.
      struct OpenAtEnd {
        // A plain pointer is enough: the enclosing lambda holds the shared_ptr for longer than
        // this scope. The destructor opens the latch on each way out of the block, also by an
        // exception.
        StartLatch* latch;
        ~OpenAtEnd() {
          if (latch != nullptr) latch->open();
        }
      } open_at_end{latch.get()};
      if (options.before_read) options.before_read();
      if (const auto pool = app.state().get<db::DbPool>()) recover_interrupted_tasks(app, *pool);
    }
    // Outside the block on purpose: the latch is already open, so the first pass does not wait for
    // the key and may run before it is applied.
    query::apply_stored_brave_api_key(app);
    log::debug(kLogTarget, "[AGENT] start-up recovery finished");
  });
  // If the runtime did not take the task, the destructor above will not run, so the latch is
  // opened here and its waiters are not left hanging.
  if (!posted && latch) latch->open();
}

}  // namespace kestro::agent
