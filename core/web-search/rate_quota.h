// A request quota on the generic cell rate rule: after a burst of B checks
// that pass at once, one more passes every interval T. The state is one
// 64-bit theoretical arrival time (nanoseconds of a monotonic clock) updated
// by compare-and-swap, so any thread may check without a lock; the caller
// gives the time, so tests check on a manual clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace kestro::web_search {

class RateQuota {
 public:
  RateQuota(Duration interval, std::int64_t burst) : interval_(interval.count()), burst_(burst) {}

  // Whether a request may go at `now`; a passing check takes its place in
  // the quota, a refused one changes nothing.
  bool check(SteadyTime now);

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  const std::int64_t interval_;
  const std::int64_t burst_;
  std::atomic<std::int64_t> arrival_{kNever};
};

}  // namespace kestro::web_search
