// The machine's temperature sensors as the kernel reports them under sysfs:
// each thermal zone's `class/thermal/thermal_zone*/temp` and each hardware
// monitor's `class/hwmon/hwmon*/temp*_input`, in millidegrees Celsius. The
// root ("/sys") is replaceable so tests lay out sensors of their own.
// Blocking file reads of a few bytes; any thread that may block.
#pragma once

#include <filesystem>
#include <vector>

namespace kestro::platform {

class ThermalSensors {
 public:
  explicit ThermalSensors(std::filesystem::path root = "/sys") : root_(std::move(root)) {}

  // Every reading in degrees Celsius, in no particular order. A sensor that
  // cannot be read or holds no number is left out; no sensors: empty.
  std::vector<float> readings_celsius() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace kestro::platform
