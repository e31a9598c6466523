// The pause the watchdog keeps between model rounds that keep failing: it
// doubles from 30 seconds and stays at 5 minutes, counted from the end of the
// failed round. Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestro::llm {

// The count of failed rounds in a row after one more failure; stays at the
// largest value instead of wrapping.
std::uint32_t add_failed_round(std::uint32_t failed_rounds);

// The pause after `failed_rounds` failures in a row: 30 s x 2^(n-1) while that
// factor is below 11 (30, 60, 120, 240), then 300 s. No failure (0) counts as
// the first.
std::chrono::seconds failed_round_pause(std::uint32_t failed_rounds);

}  // namespace kestro::llm
