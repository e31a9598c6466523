// Locks that guard in-memory state only. A MemoryLock is a std::lock_guard
// that also counts, per thread, the memory locks the thread holds; every
// call that waits (a pooled connection, a statement, the configuration
// store, a blocking pause, an HTTP request) first calls
// expect_no_memory_lock, which in builds with assertions (the test builds)
// stops the program when the calling thread still holds one. So a lock meant
// for a few in-memory steps is never held across a database statement or a
// network request, and a test that reaches such a wait fails at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace kestro {

namespace memory_lock_detail {
void entered();
void left();
}  // namespace memory_lock_detail

template <class Mutex>
class MemoryLock {
 public:
  explicit MemoryLock(Mutex& mutex) : lock_(mutex) { memory_lock_detail::entered(); }
  ~MemoryLock() { memory_lock_detail::left(); }
  MemoryLock(const MemoryLock&) = delete;
  MemoryLock& operator=(const MemoryLock&) = delete;

 private:
  std::lock_guard<Mutex> lock_;
};

// How many memory locks the calling thread holds.
std::size_t memory_locks_held();

// Stops the program (builds with assertions) when the calling thread holds a
// memory lock; `what` names the wait on standard error.
void expect_no_memory_lock(std::string_view what);

}  // namespace kestro
