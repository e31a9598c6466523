/*
 * Brackets a pause with two processor samples, reads memory once beforehand, and grades the two
 * resulting percentages together. Reader failures do not reach the caller: the figure is logged as
 * unreadable and counts as 0, so the other figure alone decides the grade.
 */
#include "system/system_health.h"

#include "base/log.h"
#include "base/pause.h"

namespace kestro::system {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::system";

float ram_usage_of(const platform::ProcReader& reader) {
  auto memory = reader.memory();
  // A total of zero also gives 0, without a log line, which keeps the division below defined.
  if (!memory || memory->total_bytes == 0) {
    if (!memory) log::warn(kLogTarget, "[system] memory figures unreadable: {}", memory.error().message);
    return 0;
  }
  // The min keeps the unsigned subtraction from wrapping if more is available than exists. Total
  // 1000 with 300 available gives 700 used, 70%.
  const std::uint64_t used = memory->total_bytes - std::min(memory->available_bytes, memory->total_bytes);
  return static_cast<float>(used) / static_cast<float>(memory->total_bytes) * 100.0f;
}

}  // namespace

std::string grade_system_health(float cpu_usage, float ram_usage) {
  if (cpu_usage > 90 || ram_usage > 90) return "CRITICAL";
  if (cpu_usage > 70 || ram_usage > 70) return "WARNING";
  return "NOMINAL";
}

SystemHealth sample_system_health(Runtime& runtime, const platform::ProcReader& reader) {
  const float ram_usage = ram_usage_of(reader);
  auto before = reader.cpu_times();
  (void)pause_blocking(runtime, kHealthWindow);  // a stopping runtime cuts the window short
  auto after = reader.cpu_times();
  float cpu_usage = 0;
  // The counters are cumulative, so only their growth counts, and the total must grow to be a
  // divisor. Idle growth of 10 in a total growth of 100 gives 90% use; an unchanged total leaves 0
  // without a warning.
  if (before && after && after->total > before->total && after->idle >= before->idle) {
    const double idle =
        static_cast<double>(after->idle - before->idle) / static_cast<double>(after->total - before->total) * 100.0;
    cpu_usage = std::max(0.0f, 100.0f - static_cast<float>(idle));
  } else if (!before || !after) {
    log::warn(kLogTarget, "[system] processor figures unreadable: {}",
              (!before ? before.error() : after.error()).message);
  }
  return SystemHealth{cpu_usage, ram_usage, grade_system_health(cpu_usage, ram_usage)};
}

}  // namespace kestro::system
