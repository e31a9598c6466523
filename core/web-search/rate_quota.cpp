#include "core/web-search/rate_quota.h"

#include <algorithm>

namespace kestro::web_search {

bool RateQuota::check(SteadyTime now) {
  const std::int64_t t = now.time_since_epoch().count();
  std::int64_t seen = arrival_.load();
  for (;;) {
    // A quota never checked behaves as if its next arrival were one interval ahead.
    const std::int64_t arrival = seen == kNever ? t + interval_ : seen;
    if (t < arrival - interval_ * burst_) return false;
    const std::int64_t next = std::max(arrival, t) + interval_;
    if (arrival_.compare_exchange_weak(seen, next)) return true;
  }
}

}  // namespace kestro::web_search
