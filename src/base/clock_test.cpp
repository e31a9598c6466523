/*
 * Tests the manual clock's timers and the cancellation token without sleeping or starting threads.
 */
#include "base/clock.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, FiresTimersInDueOrderOnlyWhenAdvanced) {
  ManualClock clock;
  std::vector<int> fired;
  clock.call_after(30s, [&] { fired.push_back(30); });
  clock.call_after(10s, [&] { fired.push_back(10); });
  TimerId cancelled = clock.call_after(20s, [&] { fired.push_back(20); });
  EXPECT_TRUE(clock.cancel(cancelled));
  EXPECT_FALSE(clock.cancel(cancelled));

  clock.advance(9s);
  EXPECT_TRUE(fired.empty());
  // 9 s and 21 s make exactly 30 s, and a timer due at the target itself still fires.
  clock.advance(21s);
  EXPECT_EQ(fired, (std::vector<int>{10, 30}));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, TimerSeesItsDueTimeAndCanRescheduleWithinOneAdvance) {
  ManualClock clock;
  const auto start = clock.now();
  std::vector<Duration> seen;
  std::function<void()> tick = [&] {
    seen.push_back(clock.now() - start);
    // The callback adds its successor while advance() is running: it fires at 30, 60 and 90 s,
    // then stops, and the clock still ends at 100 s.
    if (seen.size() < 3) clock.call_after(30s, tick);
  };
  clock.call_after(30s, tick);
  clock.advance(100s);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], 30s);
  EXPECT_EQ(seen[2], 90s);
  EXPECT_EQ(clock.now() - start, 100s);
}

TEST(CancelToken, CallbacksRunOnceAndLateRegistrationRunsAtOnce) {
  CancelToken token;
  int calls = 0;
  token.on_cancel([&] { ++calls; });
  CancelToken copy = token;
  copy.cancel();
  // The copy has already set the shared flag, so this second cancel returns without running
  // anything.
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(calls, 1);
  token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kestro
