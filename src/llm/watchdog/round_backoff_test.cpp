/*
 * Feeds a running failure count through both functions, as the watchdog does, then checks them at
 * the edges of their range.
 */
#include "llm/watchdog/round_backoff.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestro::llm {
namespace {

TEST(RoundBackoff, FiveFailuresInARowGiveTheDoublingPausesThenTheCap) {
  std::uint32_t failed_rounds = 0;
  std::vector<long long> pauses;
  for (int round = 0; round < 7; ++round) {
    failed_rounds = add_failed_round(failed_rounds);
    pauses.push_back(failed_round_pause(failed_rounds).count());
  }
  EXPECT_EQ(pauses, (std::vector<long long>{30, 60, 120, 240, 300, 300, 300}));
}

TEST(RoundBackoff, CountSaturatesAndLargeCountsStayAtTheCap) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(add_failed_round(kMax - 1), kMax);
  EXPECT_EQ(add_failed_round(kMax), kMax);
  // 33 and 34 failures mean 32 and 33 doublings, which would be undefined shifts on a 32-bit value
  // if the count were not tested before shifting.
  const struct {
    std::uint32_t failed_rounds;
    long long seconds;
  } cases[] = {{0, 30}, {4, 240}, {5, 300}, {33, 300}, {34, 300}, {kMax, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(failed_round_pause(c.failed_rounds).count(), c.seconds) << c.failed_rounds;
  }
}

}  // namespace
}  // namespace kestro::llm
