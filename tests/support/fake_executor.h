// Test support: an executor whose attempts follow a script per task id
// (succeed, fail, hold until released, never answer), for the scheduler's
// tests on the manual clock. It counts the attempts running at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/scheduler.h"

namespace kestro::agent::testing {

// A lock and its condition, shared with cancellation callbacks that may run
// after the waiter has gone.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
};

// Blocks until `cancel` fires or `done()` holds (checked under the signal's
// lock whenever it is notified); true when it ended by `done`.
bool wait_unless_cancelled(const std::shared_ptr<Signal>& signal, const CancelToken& cancel,
                           const std::function<bool()>& done);

class FakeExecutor {
 public:
  using Step = std::function<Result<std::string>(const TaskContext&, const TaskRun&)>;

  FakeExecutor();

  static Step succeed(std::string output);
  static Step fail_with(std::string error);
  // Never answers: waits until the attempt is cancelled, then fails with
  // "cancelled".
  static Step hang();
  // Waits until release() (then succeeds with "held") or the attempt is
  // cancelled.
  Step hold() const;

  // The attempts of task `id`, in order; attempts beyond them succeed with
  // "done <id>".
  void script(const std::string& id, std::vector<Step> steps);
  Executor executor() const;
  // Lets every held attempt, now and later, succeed.
  void release() const;

  // Task ids in the order their attempts started.
  std::vector<std::string> started() const;
  std::size_t running() const;
  std::size_t most_running() const;
  // A bounded wait until `n` attempts run at once.
  bool wait_running(std::size_t n) const;

 private:
  struct State {
    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    std::map<std::string, std::vector<Step>> scripts;
    std::vector<std::string> started;
    std::size_t running = 0;
    std::size_t most_running = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestro::agent::testing
