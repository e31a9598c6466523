/*
 * Keeps one flag and a queue of continuations; `mu_` guards both for the bookkeeping alone and is
 * released before a continuation is posted.
 */
#include "base/async_mutex.h"

namespace kestro {

void AsyncMutex::lock(Runtime& runtime, std::function<void()> then) {
  {
    std::lock_guard lock(mu_);
    if (held_) {
      // The runtime is kept as a plain pointer and must outlive the wait.
      waiters_.emplace_back(&runtime, std::move(then));
      return;
    }
    held_ = true;
  }
  runtime.post(std::move(then));
}

void AsyncMutex::unlock() {
  std::pair<Runtime*, std::function<void()>> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Still held: it passes straight to the next waiter.
  next.first->post(std::move(next.second));
}

bool AsyncMutex::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace kestro
