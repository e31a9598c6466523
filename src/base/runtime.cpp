#include "base/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/memory_lock.h"
#include "base/runtime_asio.h"

namespace kestro {

namespace asio = boost::asio;

namespace {
thread_local const Runtime::Impl* tls_task_runtime = nullptr;
}  // namespace

struct Runtime::Impl {
  // Scheduler callbacks may fire after the runtime is gone (the process's
  // real scheduler outlives it); they reach the runtime only through this.
  struct Link {
    std::mutex mu;
    Impl* impl = nullptr;
  };

  explicit Impl(const RuntimeOptions& options)
      : pool(std::max<std::size_t>(1, options.blocking_threads)),
        guard(asio::make_work_guard(io)),
        scheduler(options.scheduler ? options.scheduler : &real_scheduler()),
        link(std::make_shared<Link>()) {
    link->impl = this;
    std::size_t n = options.worker_threads;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        tls_task_runtime = this;
        io.run();
      });
    }
  }

  // Runs before the members go, so callbacks fired by the cancellation can
  // still reach a whole runtime.
  void stop() {
    shutdown.cancel();
    stopping.store(true);
    std::set<TimerId> pending;
    {
      std::lock_guard lock(link->mu);  // waits for a timer that is posting now
      link->impl = nullptr;
      std::lock_guard timers_lock(timers_mu);
      pending.swap(timers);
    }
    for (TimerId id : pending) scheduler->cancel(id);
    pool.stop();
    pool.join();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  bool post(std::function<void()> fn) {
    if (stopping.load()) return false;
    asio::post(io, std::move(fn));
    return true;
  }

  bool post_blocking(std::function<void()> fn) {
    if (stopping.load()) return false;
    asio::post(pool, std::move(fn));
    return true;
  }

  asio::io_context io;
  asio::thread_pool pool;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  Scheduler* scheduler;
  CancelToken shutdown;
  std::atomic<bool> stopping{false};
  std::shared_ptr<Link> link;
  std::mutex timers_mu;
  std::set<TimerId> timers;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { impl_->stop(); }

bool Runtime::post(std::function<void()> fn) { return impl_->post(std::move(fn)); }

bool Runtime::post_blocking(std::function<void()> fn) { return impl_->post_blocking(std::move(fn)); }

TimerId Runtime::call_after(Duration delay, std::function<void()> fn) {
  // The id is known only after call_after returns, while a manual clock could
  // fire at once; the shared cell lets the callback forget its own id.
  auto id_cell = std::make_shared<std::atomic<TimerId>>(0);
  std::weak_ptr<Impl::Link> weak = impl_->link;
  std::lock_guard timers_lock(impl_->timers_mu);
  // A timer set once the runtime is stopping would never be cancelled: its
  // callback (and all it holds) would live on in the scheduler after the
  // runtime, into the process's exit. It is dropped here instead.
  if (impl_->stopping.load()) return 0;
  TimerId id = impl_->scheduler->call_after(delay, [weak, id_cell, fn = std::move(fn)]() mutable {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard lock(link->mu);
    if (!link->impl) return;
    {
      std::lock_guard tl(link->impl->timers_mu);
      link->impl->timers.erase(id_cell->load());
    }
    link->impl->post(std::move(fn));
  });
  id_cell->store(id);
  impl_->timers.insert(id);
  return id;
}

bool Runtime::cancel_timer(TimerId id) {
  {
    std::lock_guard lock(impl_->timers_mu);
    impl_->timers.erase(id);
  }
  return impl_->scheduler->cancel(id);
}

void Runtime::sleep(Duration delay, const CancelToken& token, std::function<void(Status)> done) {
  struct Once {
    std::atomic<bool> fired{false};
    std::atomic<TimerId> timer{0};
    std::atomic<std::uint64_t> registration{0};
    CancelToken token;
    std::function<void(Status)> done;
  };
  auto once = std::make_shared<Once>();
  once->token = token;
  once->done = std::move(done);
  if (token.cancelled()) {
    post([once] { once->done(fail(kCancelled)); });
    return;
  }
  once->timer.store(call_after(delay, [once] {
    if (once->fired.exchange(true)) return;
    once->token.forget(once->registration.load());
    once->done(ok());
  }));
  std::weak_ptr<Once> weak = once;
  once->registration.store(token.on_cancel([this, weak] {
    auto o = weak.lock();
    if (!o || o->fired.exchange(true)) return;
    cancel_timer(o->timer.load());
    post([o] { o->done(fail(kCancelled)); });
  }));
  // The timer may have fired before the registration existed.
  if (once->fired.load()) token.forget(once->registration.load());
}

bool Runtime::on_task_thread() const { return tls_task_runtime == impl_.get(); }

bool on_any_task_thread() { return tls_task_runtime != nullptr; }

namespace {
thread_local std::size_t tls_memory_locks = 0;
}  // namespace

namespace memory_lock_detail {
void entered() { ++tls_memory_locks; }
void left() { --tls_memory_locks; }
}  // namespace memory_lock_detail

std::size_t memory_locks_held() { return tls_memory_locks; }

void expect_no_memory_lock([[maybe_unused]] std::string_view what) {
  if (tls_memory_locks != 0) memory_lock_detail::waited_under_lock();
#ifndef NDEBUG
  if (tls_memory_locks != 0) {
    std::fprintf(stderr, "kestro_desktop: %.*s waits while an in-memory lock is held\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
  }
#endif
}

void expect_may_block([[maybe_unused]] std::string_view what) {
  expect_no_memory_lock(what);
#ifndef NDEBUG
  if (on_any_task_thread()) {
    std::fprintf(stderr, "kestro_desktop: %.*s blocks and was called on a task thread\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
  }
#endif
}

Scheduler& Runtime::scheduler() const { return *impl_->scheduler; }

const CancelToken& Runtime::shutdown_token() const { return impl_->shutdown; }

struct Runtime::Strand::Impl {
  explicit Impl(Runtime& rt) : runtime(rt), strand(asio::make_strand(rt.impl().io)) {}
  Runtime& runtime;
  asio::strand<asio::io_context::executor_type> strand;
};

Runtime::Strand::Strand(Runtime& runtime) : impl_(std::make_unique<Impl>(runtime)) {}

Runtime::Strand::~Strand() = default;

bool Runtime::Strand::post(std::function<void()> fn) {
  if (impl_->runtime.impl().stopping.load()) return false;
  asio::post(impl_->strand, std::move(fn));
  return true;
}

asio::io_context& io_context(Runtime& runtime) { return runtime.impl().io; }

asio::thread_pool& blocking_pool(Runtime& runtime) { return runtime.impl().pool; }

}  // namespace kestro
