/*
 * Provides blocking and callback pauses on the runtime's scheduler, both shortened by the same
 * scale and both ended early by the runtime's shutdown token.
 */
#include "base/pause.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace kestro {
namespace {

std::uint32_t read_scale() {
#ifdef KESTRO_TEST_BUILD
  const char* value = std::getenv(kTestClockScaleVar);
  if (value == nullptr) return 1;
  const std::string_view text(value);
  std::uint32_t scale = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scale);
  // The whole text must be a number in range: "10x", "0" and "1001" all give 1, which leaves
  // pauses unscaled.
  if (ec != std::errc() || end != text.data() + text.size() || scale < 1 || scale > 1000) return 1;
  return scale;
#else
  return 1;
#endif
}

}  // namespace

std::uint32_t test_clock_scale() {
  static const std::uint32_t scale = read_scale();
  return scale;
}

Duration scaled_pause(Duration pause) { return pause / test_clock_scale(); }

Status pause_blocking(Runtime& runtime, Duration pause) {
  expect_may_block("a blocking pause");
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status outcome = ok();
  };
  // Shared with both callbacks, so the state outlives this call if one of them still holds it.
  auto wait = std::make_shared<Wait>();
  auto finish = [wait](Status s) {
    std::lock_guard lock(wait->mu);
    // Timer and shutdown may both fire; the first one sets the outcome and the later one changes
    // nothing.
    if (wait->done) return;
    wait->done = true;
    wait->outcome = std::move(s);
    wait->cv.notify_all();
  };
  const CancelToken& shutdown = runtime.shutdown_token();
  const TimerId timer = runtime.scheduler().call_after(scaled_pause(pause), [finish] { finish(ok()); });
  const std::uint64_t registration = shutdown.on_cancel([finish] { finish(fail(kCancelled)); });
  std::unique_lock lock(wait->mu);
  // The predicate covers a callback that finished before the wait began, whose notification nobody
  // heard.
  wait->cv.wait(lock, [&] { return wait->done; });
  // Unlocked before the clean-up, so a late callback can take the mutex and return instead of
  // blocking there.
  lock.unlock();
  runtime.scheduler().cancel(timer);
  shutdown.forget(registration);
  return wait->outcome;
}

void pause_then(Runtime& runtime, Duration pause, std::function<void(Status)> done) {
  runtime.sleep(scaled_pause(pause), runtime.shutdown_token(), std::move(done));
}

}  // namespace kestro
