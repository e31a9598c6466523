// A lock for asynchronous work: one holder at a time, and a waiter waits
// without occupying a thread (its continuation runs on a task thread once the
// lock is its own). Held across long work — the holder may pass the work on
// to the blocking pool and unlock from there. Waiters get the lock in the
// order they asked. Any thread may call any member.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/runtime.h"

namespace kestro {

class AsyncMutex {
 public:
  // Runs `then` on a task thread of `runtime` once the caller holds the lock
  // (at once when it is free). The holder calls unlock() exactly once.
  void lock(Runtime& runtime, std::function<void()> then);
  // Hands the lock to the next waiter, or frees it.
  void unlock();
  bool held() const;

 private:
  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<std::pair<Runtime*, std::function<void()>>> waiters_;
};

}  // namespace kestro
