// Waits, bounded, for something another thread makes true: checks every
// millisecond for up to a minute. No test asserts how long it took.
#pragma once

#include <chrono>
#include <thread>

namespace kestro::testing {

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 60000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace kestro::testing
