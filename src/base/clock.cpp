/*
 * Runs delayed callbacks in two ways: from a worker thread that sleeps until the earliest due
 * time, and from inside advance() on a clock moved by hand. Both schedulers keep their timers in a
 * TimerTable guarded by mu_, take the earliest one out under the lock and release mu_ while its
 * function runs, so a callback may add or cancel timers without deadlock.
 */
#include "base/clock.h"

namespace kestro {
namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// thread_ is the last member declared, so the mutex, condition variable, table and stop flag exist
// before run() uses them.
RealScheduler::RealScheduler() : thread_([this] { run(); }) {}

RealScheduler::~RealScheduler() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the worker cannot miss it between testing stop_ and going to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerId RealScheduler::call_after(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const TimerId id = timers_.add(std::chrono::steady_clock::now() + delay, std::move(fn));
  // The new timer may be due before the one the worker is sleeping for, so it has to look again.
  cv_.notify_all();
  return id;
}

bool RealScheduler::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  return timers_.cancel(id);
}

void RealScheduler::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = timers_.next_due();
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      // Going round again re-reads stop_ and the earliest timer, which covers spurious wakeups,
      // cancellations and earlier additions.
      continue;
    }
    auto fn = timers_.take_next();
    lock.unlock();
    fn();
    lock.lock();
  }
}

Scheduler& real_scheduler() {
  static RealScheduler scheduler;
  return scheduler;
}

ManualClock::ManualClock() : ManualClock(SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1))) {}

ManualClock::ManualClock(SystemTime start) : wall_(start) {}

SystemTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
}

TimerId ManualClock::call_after(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // A negative delay counts as zero, so no due time lies behind elapsed_.
  return timers_.add(elapsed_ + (delay < Duration::zero() ? Duration::zero() : delay), std::move(fn));
}

bool ManualClock::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  return timers_.cancel(id);
}

void ManualClock::advance(Duration d) {
  std::unique_lock lock(mu_);
  const Duration target = elapsed_ + d;
  while (!timers_.empty() && timers_.next_due() <= target) {
    const auto due = timers_.next_due();
    auto fn = timers_.take_next();
    wall_ += due - elapsed_;
    elapsed_ = due;
    lock.unlock();
    fn();  // may schedule further timers; they fire in this advance if due
    lock.lock();
  }
  wall_ += target - elapsed_;
  elapsed_ = target;
}

void ManualClock::set_now(SystemTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace kestro
