/*
 * Runs scripted attempts in place of real task work and records how they overlap. The function
 * from executor() takes the next step of the task's script, runs it and keeps the start order and
 * the running counts up to date. The steps, the executor function and the FakeExecutor share one
 * State, guarded by the mutex of its Signal. Waiting steps go through wait_unless_cancelled, which
 * release() or the attempt's cancel token ends.
 */
#include "tests/support/fake_executor.h"

#include <algorithm>
#include <utility>

#include "tests/support/eventually.h"

namespace kestro::agent::testing {

bool wait_unless_cancelled(const std::shared_ptr<Signal>& signal, const CancelToken& cancel,
                           const std::function<bool()>& done) {
  // The callback owns a share of the signal, so it may run after the waiter has returned. It takes
  // the lock before notifying, so the wake-up cannot fall between the waiter's check and its
  // sleep; hence it is registered and forgotten while this function does not hold that lock.
  const std::uint64_t registration = cancel.on_cancel([signal] {
    std::lock_guard lock(signal->mu);
    signal->cv.notify_all();
  });
  bool ended_by_done = false;
  {
    std::unique_lock lock(signal->mu);
    signal->cv.wait(lock, [&] {
      // done() is asked first, so it wins when the attempt is cancelled at the same moment.
      ended_by_done = done();
      return ended_by_done || cancel.cancelled();
    });
  }
  cancel.forget(registration);
  return ended_by_done;
}

FakeExecutor::FakeExecutor() : state_(std::make_shared<State>()) {}

FakeExecutor::Step FakeExecutor::succeed(std::string output) {
  return [output = std::move(output)](const TaskContext&, const TaskRun&) -> Result<std::string> { return output; };
}

FakeExecutor::Step FakeExecutor::fail_with(std::string error) {
  return [error = std::move(error)](const TaskContext&, const TaskRun&) -> Result<std::string> { return fail(error); };
}

FakeExecutor::Step FakeExecutor::hang() {
  return [](const TaskContext& context, const TaskRun&) -> Result<std::string> {
    // A fresh signal that nobody else knows: release() does not reach it, and just the
    // cancellation ends the wait.
    wait_unless_cancelled(std::make_shared<Signal>(), context.cancel, [] { return false; });
    return fail(kCancelled);
  };
}

FakeExecutor::Step FakeExecutor::hold() const {
  return [state = state_](const TaskContext& context, const TaskRun&) -> Result<std::string> {
    // `released` is read under the state's own lock, since the signal passed here is the one
    // release() locks and notifies.
    if (!wait_unless_cancelled(state->signal, context.cancel, [&] { return state->released; })) {
      return fail(kCancelled);
    }
    return std::string("held");
  };
}

void FakeExecutor::script(const std::string& id, std::vector<Step> steps) {
  std::lock_guard lock(state_->signal->mu);
  state_->scripts[id] = std::move(steps);
}

Executor FakeExecutor::executor() const {
  return [state = state_](const TaskContext& context, const TaskRun& task) -> Result<std::string> {
    Step step;
    {
      std::lock_guard lock(state->signal->mu);
      state->started.push_back(task.id);
      // The peak is taken after counting this attempt: a third start beside two running ones
      // raises it from 2 to 3.
      state->most_running = std::max(state->most_running, ++state->running);
      auto& steps = state->scripts[task.id];
      if (!steps.empty()) {
        step = std::move(steps.front());
        steps.erase(steps.begin());
      }
      state->signal->cv.notify_all();
    }
    // The step runs without the lock, because a held step takes the same mutex and would otherwise
    // deadlock.
    Result<std::string> result = step ? step(context, task) : Result<std::string>("done " + task.id);
    std::lock_guard lock(state->signal->mu);
    --state->running;
    state->signal->cv.notify_all();
    return result;
  };
}

void FakeExecutor::release() const {
  std::lock_guard lock(state_->signal->mu);
  // Nothing sets this back, so steps from hold() that start later succeed at once.
  state_->released = true;
  state_->signal->cv.notify_all();
}

std::vector<std::string> FakeExecutor::started() const {
  std::lock_guard lock(state_->signal->mu);
  return state_->started;
}

std::size_t FakeExecutor::running() const {
  std::lock_guard lock(state_->signal->mu);
  return state_->running;
}

std::size_t FakeExecutor::most_running() const {
  std::lock_guard lock(state_->signal->mu);
  return state_->most_running;
}

bool FakeExecutor::wait_running(std::size_t n) const {
  // Polls for exact equality, so a count that passes through `n` between two checks can be missed.
  return kestro::testing::eventually([&] { return running() == n; });
}

}  // namespace kestro::agent::testing
