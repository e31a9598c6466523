// A question's stages wait for outside work (the live-data router, a web
// search) on their own thread, but never longer than a fixed limit measured
// on the runtime's scheduler, so tests drive the limit with a manual clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/runtime.h"

namespace kestro::query {

// Starts the work through `start`, handing it a callback for its value, and
// waits for that value or for `limit` to pass, whichever comes first.
// Nothing at the limit; a value handed over after it is dropped. The
// callback may run on any thread, at most once counts.
template <class T>
std::optional<T> wait_within(Runtime& runtime, Duration limit,
                             const std::function<void(std::function<void(T)>)>& start) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool settled = false;
    std::optional<T> value;

    void settle(std::optional<T> v) {
      {
        std::lock_guard lock(mu);
        if (settled) return;
        settled = true;
        value = std::move(v);
      }
      cv.notify_all();
    }
  };
  auto wait = std::make_shared<Wait>();
  const TimerId timer = runtime.scheduler().call_after(limit, [wait] { wait->settle(std::nullopt); });
  start([wait](T v) { wait->settle(std::move(v)); });
  std::optional<T> out;
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->settled; });
    out = std::move(wait->value);
  }
  runtime.scheduler().cancel(timer);
  return out;
}

}  // namespace kestro::query
