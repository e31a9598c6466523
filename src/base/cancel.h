// Cancellation tokens: one shared flag per job, set once by whoever gives up
// on the job, read by the job at its own checkpoints. Callbacks registered
// with on_cancel run once, on the cancelling thread (or at once if the token is
// already cancelled). Copies share the state; any thread may use them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestro {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(state_->mu);
      if (state_->cancelled.exchange(true)) return;
      callbacks.swap(state_->callbacks);
    }
    for (auto& cb : callbacks) cb();
  }

  bool cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  void on_cancel(std::function<void()> cb) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->cancelled.load()) {
        state_->callbacks.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

 private:
  struct State {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestro
