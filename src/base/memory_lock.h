// Locks that guard in-memory state only. A MemoryLock is a std::lock_guard
// that also counts, per thread, the memory locks the thread holds; every
// call that waits (a pooled connection, a statement, the configuration
// store, a blocking pause, an HTTP request) first calls
// expect_no_memory_lock, which in builds with assertions (the test builds)
// stops the program when the calling thread still holds one. So a lock meant
// for a few in-memory steps is never held across a database statement or a
// network request, and a test that reaches such a wait fails at once.
//
// A lock may carry a name ("orchestrator", "spell corrector", ...). While
// lock timing is switched on (the query benchmark does), every named lock
// records how long its taker waited for it and how long it was held, and
// every wait that starts while a memory lock is held is counted instead of
// passing unseen in builds without assertions. Switched off, a lock costs one
// relaxed atomic read more than a std::lock_guard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

namespace lock_timing {

// Whether named locks are being timed.
bool on();

// Starts timing, forgetting the figures of an earlier run.
void start();
// Stops timing; the figures stay readable.
void stop();

// One taking of the lock `name`: the wait for it and the hold (no-op while
// timing is off).
void record(std::string_view name, std::chrono::nanoseconds wait, std::chrono::nanoseconds hold);

struct LockFigures {
  std::string name;
  std::uint64_t taken = 0;
  std::chrono::nanoseconds longest_wait{0};
  std::chrono::nanoseconds longest_hold{0};
};
// Every named lock taken since start(), by name.
std::vector<LockFigures> figures();

// The waits (statements, requests, the pool, pauses) that began while the
// waiting thread held a memory lock, since start().
std::uint64_t waits_under_memory_lock();

}  // namespace lock_timing

namespace memory_lock_detail {
void entered();
void left();
// A wait began while the calling thread held a memory lock.
void waited_under_lock();
}  // namespace memory_lock_detail

template <class Mutex>
class MemoryLock {
 public:
  // `name`, when given, is a string literal.
  explicit MemoryLock(Mutex& mutex, std::string_view name = {}) : mutex_(mutex), name_(name) {
    if (!name_.empty() && lock_timing::on()) {
      const auto asked = std::chrono::steady_clock::now();
      mutex_.lock();
      taken_ = std::chrono::steady_clock::now();
      wait_ = taken_ - asked;
      timed_ = true;
    } else {
      mutex_.lock();
    }
    memory_lock_detail::entered();
  }
  ~MemoryLock() {
    memory_lock_detail::left();
    if (!timed_) {
      mutex_.unlock();
      return;
    }
    const auto hold = std::chrono::steady_clock::now() - taken_;
    mutex_.unlock();
    lock_timing::record(name_, wait_, hold);
  }
  MemoryLock(const MemoryLock&) = delete;
  MemoryLock& operator=(const MemoryLock&) = delete;

 private:
  Mutex& mutex_;
  std::string_view name_;
  bool timed_ = false;
  std::chrono::steady_clock::time_point taken_{};
  std::chrono::nanoseconds wait_{0};
};

// How many memory locks the calling thread holds.
std::size_t memory_locks_held();

// Stops the program (builds with assertions) when the calling thread holds a
// memory lock; `what` names the wait on standard error.
void expect_no_memory_lock(std::string_view what);

}  // namespace kestro
