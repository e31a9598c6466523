/*
 * Checks the runtime's task threads, blocking pool, timers, strands and channels, and the stop of
 * a wait made under an in-memory lock. Callbacks run on other threads, so results come back to the
 * test thread through promises, and waiting on the future is what orders the checks after the
 * callback. The timer tests hand the runtime a ManualClock and move it by hand, so no real time
 * has to pass. The clock is declared before the runtime because stopping the runtime still cancels
 * timers on it.
 */
#include "base/runtime.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/memory_lock.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnedWorkHandsItsResultToTheCallbackOnATaskThread) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  std::promise<std::pair<int, bool>> got;
  ASSERT_TRUE(rt.spawn([] { return Result<int>(41 + 1); },
                       [&](Result<int> r) {
                         got.set_value({*r, rt.on_task_thread()});
                       }));
  auto [value, on_task] = got.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_task);
  // The check compares a thread-local pointer with this runtime; the test thread never ran its
  // loop, so the pointer is null there.
  EXPECT_FALSE(rt.on_task_thread());
}

TEST(Runtime, BlockingWorkRunsOffTheTaskThreadsAndContinuesOnOne) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  std::promise<std::pair<bool, bool>> got;
  // The work reads the flag on the pool thread, where the thread-local was never set; its result
  // is then posted to the single task thread for the callback.
  rt.spawn_blocking([&] { return Result<bool>(rt.on_task_thread()); },
                    [&](Result<bool> work_on_task) {
                      got.set_value({*work_on_task, rt.on_task_thread()});
                    });
  auto [work_on_task, done_on_task] = got.get_future().get();
  EXPECT_FALSE(work_on_task);
  EXPECT_TRUE(done_on_task);
}

TEST(Runtime, BlockOnWaitsForTheResultAndRunsInlineOnATaskThread) {
  Runtime rt({.worker_threads = 1});
  Result<std::string> r = rt.block_on([] { return Result<std::string>("ready"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ready");
  // An error made by the work itself must arrive unchanged; kRuntimeStopped takes its place only
  // when the work was dropped unrun.
  Status err = rt.block_on_blocking([]() -> Status { return fail("DB init failed: x"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "DB init failed: x");

  // With one task thread, waiting on a task thread for another task would
  // never finish; block_on must not deadlock there.
  Result<int> nested = rt.block_on([&] { return rt.block_on([] { return Result<int>(7); }); });
  // The outer work occupies the only task thread, so the inner block_on sees on_task_thread() and
  // calls its work directly, giving 7 without queueing anything.
  EXPECT_EQ(*nested, 7);
}

TEST(Runtime, SleepsFollowTheManualClockAndCancellationEndsThemAtOnce) {
  ManualClock clock;
  Runtime rt({.worker_threads = 2, .scheduler = &clock});
  std::promise<Status> slept;
  CancelToken token;
  rt.sleep(30s, token, [&](Status s) { slept.set_value(std::move(s)); });
  auto slept_f = slept.get_future();
  clock.advance(29s);
  EXPECT_EQ(slept_f.wait_for(0s), std::future_status::timeout);
  // 29 s and 1 s add up to the 30 s delay, so the timer is due exactly now; get() then waits for
  // the task thread to run the callback.
  clock.advance(1s);
  EXPECT_TRUE(slept_f.get());

  std::promise<Status> cancelled;
  rt.sleep(1h, token, [&](Status s) { cancelled.set_value(std::move(s)); });
  EXPECT_EQ(clock.pending_timers(), 1u);
  token.cancel();
  Status s = cancelled.get_future().get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, kCancelled);
  // The sleep's cancel handler removes its timer before it posts the callback, so once the future
  // is ready the count must already be 0.
  EXPECT_EQ(clock.pending_timers(), 0u);

  std::promise<Status> already;
  // With the token already cancelled, sleep posts the error without setting a timer, so this ends
  // although the clock never moves.
  rt.sleep(1s, token, [&](Status st) { already.set_value(std::move(st)); });
  EXPECT_FALSE(already.get_future().get());
}

TEST(Runtime, StoppingCancelsTheShutdownTokenAndDropsPendingTimers) {
  ManualClock clock;
  CancelToken seen;
  {
    Runtime rt({.worker_threads = 1, .scheduler = &clock});
    seen = rt.shutdown_token();
    rt.call_after(10s, [] { FAIL() << "timer of a stopped runtime fired"; });
    EXPECT_EQ(clock.pending_timers(), 1u);
  }
  EXPECT_TRUE(seen.cancelled());
  EXPECT_EQ(clock.pending_timers(), 0u);
  // Goes past the 10 s deadline: a timer left behind in the clock would run its FAIL here.
  clock.advance(20s);
}

TEST(Runtime, ATimerSetWhileTheRuntimeStopsIsDroppedWithWhatItHolds) {
  ManualClock clock;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // Starts at 99 so that a final 0 can only come from call_after, not from a task that never ran.
  std::atomic<TimerId> id{99};
  {
    Runtime rt({.worker_threads = 1, .scheduler = &clock});
    // A blocking task that outlives the start of the stop, then sets a timer.
    std::promise<void> started;
    rt.post_blocking([&rt, &id, &started, held = std::move(held)]() mutable {
      started.set_value();
      while (!rt.shutdown_token().cancelled()) std::this_thread::sleep_for(1ms);
      // The pointer moves on into the timer's callback, its last owner, so dropping that callback
      // must free the int.
      id = rt.call_after(10s, [held = std::move(held)] { FAIL() << "timer of a stopped runtime fired"; });
    });
    // Stopping the pool drops work that has not started. Without this wait the task might never
    // run, and id would stay at 99.
    started.get_future().wait();
  }
  EXPECT_EQ(id.load(), 0u);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, StrandRunsItsTasksOneAtATimeInPostingOrder) {
  Runtime rt({.worker_threads = 4});
  Runtime::Strand strand(rt);
  std::vector<int> order;  // touched only on the strand, without a lock
  std::promise<void> all;
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    strand.post([&, i] {
      order.push_back(i);
      if (i == kTasks - 1) all.set_value();
    });
  }
  // Posting order makes task 1999 the last, so its signal means the earlier pushes are done and
  // the vector can be read from this thread.
  all.get_future().wait();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

TEST(Channel, DeliversInOrderToAsyncReceiversAndEndsWithNulloptOnClose) {
  Runtime rt({.worker_threads = 2});
  Channel<int> ch;
  ch.send(1);
  std::promise<std::optional<int>> first, second, third;
  // The queued 1 goes straight to the first receiver. The other two find the queue empty and are
  // parked in order, so the 2 reaches the second and close() gives the third its nullopt.
  ch.async_receive(rt, [&](std::optional<int> v) { first.set_value(v); });
  ch.async_receive(rt, [&](std::optional<int> v) { second.set_value(v); });
  ch.async_receive(rt, [&](std::optional<int> v) { third.set_value(v); });
  EXPECT_EQ(first.get_future().get(), 1);
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(second.get_future().get(), 2);
  ch.close();
  EXPECT_EQ(third.get_future().get(), std::nullopt);
  EXPECT_FALSE(ch.send(3));

  Channel<std::string> plain;
  // The lambda copies the channel, and copies share one queue, so the consumer below sees what the
  // producer sends. Closing right after the send must not lose the "a".
  std::thread producer([plain] {
    plain.send("a");
    plain.close();
  });
  EXPECT_EQ(plain.receive(), "a");
  EXPECT_EQ(plain.receive(), std::nullopt);
  producer.join();
}

// A lock for in-memory work held across a wait stops the test build at
// the wait; released, the same wait goes on.
TEST(MemoryLockDeathTest, AWaitWhileALockIsHeldStopsTheTestBuild) {
  std::mutex mu;
  {
    MemoryLock lock(mu);
    EXPECT_EQ(memory_locks_held(), 1u);
    // The death check runs the call in a child process, so this process goes on with its lock
    // still held. The abort is compiled in only without NDEBUG, so the test needs such a build.
    EXPECT_DEATH(expect_may_block("a SQLite statement"), "a SQLite statement waits while an in-memory lock is held");
  }
  EXPECT_EQ(memory_locks_held(), 0u);
  expect_may_block("a SQLite statement");
}

}  // namespace
}  // namespace kestro
