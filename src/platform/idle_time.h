// The user's last keyboard or mouse input, as a pair of ticks on one 32-bit
// millisecond counter (the current tick and the tick of the last input), so
// callers measure the idle time with unsigned 32-bit arithmetic that stays
// right across the counter's wrap-around.
//
// On Linux the X11 screen-saver extension gives the idle time when a display
// is open (DISPLAY); without one the time cannot be read. The program keeps
// one reader in its managed state; tests register their own first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kestro::platform {

struct LastInput {
  std::uint32_t now_tick = 0;         // milliseconds of a monotonic clock, wrapped
  std::uint32_t last_input_tick = 0;  // the same counter at the last input
};

// Milliseconds since the last input: now minus then, modulo 2^32.
inline std::uint32_t idle_ms(const LastInput& input) { return input.now_tick - input.last_input_tick; }

// The managed-state reader of the last input.
struct LastInputReader {
  std::function<std::optional<LastInput>()> read;
};

// Asks the X server of DISPLAY; nothing when there is no display or it lacks
// the screen-saver extension. Any thread.
std::optional<LastInput> read_last_input();

}  // namespace kestro::platform
