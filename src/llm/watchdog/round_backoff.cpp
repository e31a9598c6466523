#include "llm/watchdog/round_backoff.h"

#include <limits>

namespace kestro::llm {

std::uint32_t add_failed_round(std::uint32_t failed_rounds) {
  return failed_rounds == std::numeric_limits<std::uint32_t>::max() ? failed_rounds : failed_rounds + 1;
}

std::chrono::seconds failed_round_pause(std::uint32_t failed_rounds) {
  constexpr std::uint32_t kFactorLimit = 11;
  const std::uint32_t doublings = failed_rounds == 0 ? 0 : failed_rounds - 1;
  // Checked before shifting, so a large count never shifts past the width.
  if (doublings >= 4 || (std::uint32_t{1} << doublings) >= kFactorLimit) {
    return std::chrono::seconds(300);
  }
  return std::chrono::seconds(30) * (std::uint32_t{1} << doublings);
}

}  // namespace kestro::llm
