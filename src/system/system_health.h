// The machine's load: processor use over a 200 ms window and physical
// memory in use, graded "NOMINAL", "WARNING" or "CRITICAL". The health
// command and the chat tools' system-health tool share this one measurement.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/runtime.h"
#include "platform/proc_stats.h"

namespace kestro::system {

// The window between the two processor samples.
inline constexpr Duration kHealthWindow = std::chrono::milliseconds(200);

struct SystemHealth {
  float cpu_usage = 0;  // percent, over the window
  float ram_usage = 0;  // percent of physical memory in use
  std::string status;
  friend bool operator==(const SystemHealth&, const SystemHealth&) = default;
};

constexpr auto json_fields(json::Tag<SystemHealth>) {
  return json::record<SystemHealth>("SystemHealth", json::field("cpu_usage", &SystemHealth::cpu_usage),
                                    json::field("ram_usage", &SystemHealth::ram_usage),
                                    json::field("status", &SystemHealth::status));
}

// "CRITICAL" when either figure is above 90, else "WARNING" when either is
// above 70, else "NOMINAL"; a figure that is not a number is above nothing.
std::string grade_system_health(float cpu_usage, float ram_usage);

// Blocking (call it on the blocking pool): memory once, a processor sample,
// the window's pause on the runtime's scheduler, a second sample. A figure
// the reader cannot give counts as 0.
SystemHealth sample_system_health(Runtime& runtime, const platform::ProcReader& reader);

}  // namespace kestro::system
