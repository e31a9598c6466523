// Pauses of background work (a retry's wait, a watchdog's cycle, a health
// wait's round) on the runtime's scheduler, so tests drive them with a
// ManualClock.
//
// The test clock scale: in test builds only, the environment variable
// KESTRO_TEST_CLOCK_SCALE (a whole number from 1 to 1000, read once per
// process) divides every pause taken through this header, so whole-program
// tests run a companion's minutes of pauses in seconds. Request time-outs
// are never scaled: they do not go through here. Other builds ignore the
// variable.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"

namespace kestro {

inline constexpr const char* kTestClockScaleVar = "KESTRO_TEST_CLOCK_SCALE";

// The divisor of pauses: 1 unless a test build was given a scale.
std::uint32_t test_clock_scale();
// `pause` divided by the test clock scale.
Duration scaled_pause(Duration pause);

// Waits `pause` (scaled) on the runtime's scheduler, blocking the calling
// thread (never a task thread). Fails with kCancelled when the runtime
// begins to stop first.
Status pause_blocking(Runtime& runtime, Duration pause);

// Calls `done` on a task thread once `pause` (scaled) has passed, or with
// kCancelled when the runtime begins to stop first.
void pause_then(Runtime& runtime, Duration pause, std::function<void(Status)> done);

}  // namespace kestro
