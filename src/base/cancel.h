// Cancellation tokens: one shared flag per job, set once by whoever gives up
// on the job, read by the job at its own checkpoints. Callbacks registered
// with on_cancel run once, on the cancelling thread (or at once if the token is
// already cancelled). Copies share the state; any thread may use them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestro {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
      std::lock_guard lock(state_->mu);
      if (state_->cancelled.exchange(true)) return;
      callbacks.swap(state_->callbacks);
    }
    for (auto& cb : callbacks) cb.second();
  }

  bool cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // Returns an id for forget(); 0 when the callback already ran because the
  // token was cancelled.
  std::uint64_t on_cancel(std::function<void()> cb) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->cancelled.load()) {
        std::uint64_t id = ++state_->next_id;
        state_->callbacks.emplace_back(id, std::move(cb));
        return id;
      }
    }
    cb();
    return 0;
  }

  // Drops a callback that is no longer needed (its job ended first), so a
  // long-lived token does not collect one per job.
  void forget(std::uint64_t id) const {
    std::lock_guard lock(state_->mu);
    auto& cbs = state_->callbacks;
    for (auto it = cbs.begin(); it != cbs.end(); ++it) {
      if (it->first == id) {
        cbs.erase(it);
        return;
      }
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestro
