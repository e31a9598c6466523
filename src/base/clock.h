// Time and timers behind one seam, so tests run "retry in 30 s" by advancing a
// manual clock instead of sleeping.
//
// Clock: wall time (UTC) and a monotonic time. Scheduler: runs a callback once
// a duration has passed on its clock. The real pair runs on the system clocks
// with a timer thread; ManualClock is both, and fires due callbacks only when a
// test advances it. Any thread may call either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kestro {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
  virtual SteadyTime steady_now() const = 0;
};

using TimerId = std::uint64_t;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `fn` once, on a scheduler-owned thread (real) or inside advance()
  // (manual), after `delay`. Returns an id for cancel().
  virtual TimerId call_after(Duration delay, std::function<void()> fn) = 0;
  // Cancels a timer that has not fired; returns whether it was still pending.
  virtual bool cancel(TimerId id) = 0;
  virtual const Clock& clock() const = 0;
};

// Pending timers in due order, equal due times in the order they were
// added; the table of both schedulers below. Not synchronised: its owner
// holds a lock around every call.
template <class Due>
class TimerTable {
 public:
  TimerId add(Due due, std::function<void()> fn) {
    const TimerId id = next_id_++;
    timers_.emplace(due, std::make_pair(id, std::move(fn)));
    return id;
  }
  bool cancel(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool empty() const { return timers_.empty(); }
  std::size_t size() const { return timers_.size(); }
  // The earliest due time; the table must not be empty.
  Due next_due() const { return timers_.begin()->first; }
  // Removes the earliest timer and gives its function.
  std::function<void()> take_next() {
    auto fn = std::move(timers_.begin()->second.second);
    timers_.erase(timers_.begin());
    return fn;
  }

 private:
  std::multimap<Due, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
};

// The process's real clock.
const Clock& system_clock();

// A scheduler on the real steady clock with one timer thread. Destroying it
// drops pending timers without running them.
class RealScheduler final : public Scheduler {
 public:
  RealScheduler();
  ~RealScheduler() override;
  RealScheduler(const RealScheduler&) = delete;
  RealScheduler& operator=(const RealScheduler&) = delete;

  TimerId call_after(Duration delay, std::function<void()> fn) override;
  bool cancel(TimerId id) override;
  const Clock& clock() const override { return system_clock(); }

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  TimerTable<SteadyTime> timers_;
  bool stop_ = false;
  std::thread thread_;
};

// The scheduler of the process (created on first use).
Scheduler& real_scheduler();

// A clock that stands still until advanced; timers fire inside advance(), in
// due order, on the advancing thread, with the clock set to their due time.
class ManualClock final : public Clock, public Scheduler {
 public:
  // Starts at 2026-01-01T00:00:00Z unless given another time.
  ManualClock();
  explicit ManualClock(SystemTime start);

  SystemTime now() const override;
  SteadyTime steady_now() const override;

  TimerId call_after(Duration delay, std::function<void()> fn) override;
  bool cancel(TimerId id) override;
  const Clock& clock() const override { return *this; }

  void advance(Duration d);
  void set_now(SystemTime t);  // moves wall time only; timers are untouched
  std::size_t pending_timers() const;

 private:
  mutable std::mutex mu_;
  SystemTime wall_;
  Duration elapsed_{0};
  TimerTable<Duration> timers_;
};

}  // namespace kestro
