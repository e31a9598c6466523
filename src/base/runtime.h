// The asynchronous runtime: a few task threads for short non-blocking work,
// a separate pool for blocking work (file and network I/O done the blocking
// way, ONNX Runtime, PDFium, long-lived blocking loops), timers whose delays
// go through a Scheduler (so tests drive them with ManualClock), and a
// blocking wait for the few start-up steps that must finish first.
//
// One Runtime lives for the whole program (owned by the entry point and
// handed by reference); tests make their own. Every member may be called from
// any thread. Destruction cancels shutdown_token(), lets running blocking
// work finish, drops queued work that has not started and joins every
// thread; nothing new starts after that.
//
// Task functions must not throw: an exception escaping a task ends the
// program, as it would on any other thread. Failures travel as Result values.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro {

// The error text of work that was dropped because the runtime stopped, and
// of a sleep that was cancelled.
inline constexpr const char* kRuntimeStopped = "runtime stopped";
inline constexpr const char* kCancelled = "cancelled";

struct RuntimeOptions {
  std::size_t worker_threads = 0;     // 0: one per processor, at least 2
  std::size_t blocking_threads = 16;  // long-lived blocking loops occupy one each
  Scheduler* scheduler = nullptr;     // nullptr: the process's real scheduler
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on a task thread. Returns false (and drops `fn`) once the
  // runtime is stopping.
  bool post(std::function<void()> fn);
  // Runs `fn` on the blocking pool. Returns false once the runtime is stopping.
  bool post_blocking(std::function<void()> fn);

  // Runs `work` (returning a Result<T>) on a task thread, then `done` with
  // its result on a task thread. When the runtime stops before `work` ran,
  // `done` is not called.
  template <class Work, class Done>
  bool spawn(Work work, Done done);

  // Runs `work` on the blocking pool and `done` with its result on a task
  // thread, so the caller's continuation never occupies a blocking thread.
  template <class Work, class Done>
  bool spawn_blocking(Work work, Done done);

  // Runs `fn` on a task thread once `delay` has passed on the scheduler.
  // The returned id cancels it through cancel_timer(). Once the runtime is
  // stopping, nothing is set: `fn` is dropped and the id is 0 (no timer's).
  TimerId call_after(Duration delay, std::function<void()> fn);
  bool cancel_timer(TimerId id);

  // Calls `done(ok())` on a task thread after `delay`, or `done` with the
  // error kCancelled as soon as `token` is cancelled (also when it already
  // is). `done` runs exactly once unless the runtime stops first.
  void sleep(Duration delay, const CancelToken& token, std::function<void(Status)> done);

  // Runs `work` on a task thread and waits for its Result. For start-up and
  // for OS threads outside the runtime: called on a task thread it would
  // risk a deadlock, so it runs `work` inline there instead. Gives the error
  // kRuntimeStopped when the runtime stops before `work` ran.
  template <class Work>
  std::invoke_result_t<Work&> block_on(Work work);

  // Runs `work` on the blocking pool and waits for its Result (start-up).
  template <class Work>
  std::invoke_result_t<Work&> block_on_blocking(Work work);

  // Whether the calling thread is one of this runtime's task threads.
  bool on_task_thread() const;

  Scheduler& scheduler() const;
  const Clock& clock() const { return scheduler().clock(); }
  // Cancelled when the runtime begins to stop; background loops watch it.
  const CancelToken& shutdown_token() const;

  // A sequence of tasks that never run at the same time, in posting order:
  // the owner of some mutable state posts every access through its strand
  // instead of locking. Outlives nothing: keep it no longer than its runtime.
  class Strand {
   public:
    explicit Strand(Runtime& runtime);
    ~Strand();
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;
    bool post(std::function<void()> fn);

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  struct Impl;
  // For the .cpp files that speak Asio directly (base/runtime_asio.h).
  Impl& impl() const { return *impl_; }

 private:
  template <class F>
  static std::function<void()> share(F f) {
    auto p = std::make_shared<F>(std::move(f));
    return [p] { (*p)(); };
  }
  template <class R, class Run>
  R wait_for(Run run);

  std::unique_ptr<Impl> impl_;
};

// A queue between producers on any thread and one or more consumers, closed
// by either side. Copies share the queue.
// Whether the calling thread is a task thread of any runtime.
bool on_any_task_thread();

// Blocking calls (a pooled connection, a statement, the configuration store)
// call this first. In builds with assertions (the test builds), a blocking
// call on a task thread stops the program with `what` on standard error, so
// a test that reaches one fails at once; elsewhere it costs nothing.
void expect_may_block(std::string_view what);

template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}

  // Returns false when the channel is closed (the value is dropped).
  bool send(T value) const {
    std::function<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return false;
      if (state_->waiters.empty()) {
        state_->items.push_back(std::move(value));
        state_->cv.notify_one();
        return true;
      }
      waiter = std::move(state_->waiters.front());
      state_->waiters.erase(state_->waiters.begin());
    }
    waiter(std::move(value));
    return true;
  }

  // Wakes every waiting receiver; items already queued can still be received.
  void close() const {
    std::vector<std::function<void(std::optional<T>)>> waiters;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      waiters.swap(state_->waiters);
      state_->cv.notify_all();
    }
    for (auto& w : waiters) w(std::nullopt);
  }

  bool closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }

  // Waits for the next item; nullopt once the channel is closed and empty.
  // For OS threads only: a task thread must use async_receive.
  std::optional<T> receive() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
    return pop_locked();
  }

  // Calls `handler` once, on a task thread of `runtime`, with the next item
  // or with nullopt once the channel is closed and empty. A pending receive
  // refers to `runtime`: close the channel before the runtime goes.
  void async_receive(Runtime& runtime, std::function<void(std::optional<T>)> handler) const {
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mu);
      if (state_->items.empty() && !state_->closed) {
        state_->waiters.push_back([&runtime, h = std::move(handler)](std::optional<T> v) mutable {
          auto shared = std::make_shared<std::optional<T>>(std::move(v));
          runtime.post([h = std::move(h), shared]() mutable { h(std::move(*shared)); });
        });
        return;
      }
      item = pop_locked();
    }
    auto shared = std::make_shared<std::optional<T>>(std::move(item));
    runtime.post([h = std::move(handler), shared]() mutable { h(std::move(*shared)); });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::vector<std::function<void(std::optional<T>)>> waiters;
    bool closed = false;
  };

  std::optional<T> pop_locked() const {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------

template <class Work, class Done>
bool Runtime::spawn(Work work, Done done) {
  return post(share([w = std::move(work), d = std::move(done)]() mutable { d(w()); }));
}

template <class Work, class Done>
bool Runtime::spawn_blocking(Work work, Done done) {
  return post_blocking(share([this, w = std::move(work), d = std::move(done)]() mutable {
    auto result = std::make_shared<std::invoke_result_t<Work&>>(w());
    post(share([d = std::move(d), result]() mutable { d(std::move(*result)); }));
  }));
}

template <class R, class Run>
R Runtime::wait_for(Run run) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  // Fills the state with kRuntimeStopped if the task is dropped unrun.
  struct Slot {
    std::shared_ptr<State> state;
    bool filled = false;
    explicit Slot(std::shared_ptr<State> s) : state(std::move(s)) {}
    Slot(Slot&& other) noexcept : state(std::move(other.state)), filled(other.filled) { other.filled = true; }
    Slot(const Slot&) = delete;
    ~Slot() {
      if (!filled && state) set(R(fail(kRuntimeStopped)));
    }
    void set(R value) {
      filled = true;
      std::lock_guard lock(state->mu);
      state->result.emplace(std::move(value));
      state->cv.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  run(Slot(state));
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->result.has_value(); });
  return std::move(*state->result);
}

template <class Work>
std::invoke_result_t<Work&> Runtime::block_on(Work work) {
  using R = std::invoke_result_t<Work&>;
  if (on_task_thread()) return work();
  return wait_for<R>(
      [&](auto slot) { post(share([w = std::move(work), s = std::move(slot)]() mutable { s.set(w()); })); });
}

template <class Work>
std::invoke_result_t<Work&> Runtime::block_on_blocking(Work work) {
  using R = std::invoke_result_t<Work&>;
  return wait_for<R>(
      [&](auto slot) { post_blocking(share([w = std::move(work), s = std::move(slot)]() mutable { s.set(w()); })); });
}

}  // namespace kestro
