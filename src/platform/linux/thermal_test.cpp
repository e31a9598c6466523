/*
 * Builds small sensor trees in a temporary folder and checks which of their files become readings
 * in degrees.
 */
#include "platform/thermal.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::platform {
namespace {

// Folders are listed in no fixed order, so the readings are sorted before they are compared.
std::vector<float> sorted(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ThermalSensors, ZonesAndMonitorInputsInDegrees) {
  testing::TempDir root;
  testing::write_file(root / "class/thermal/thermal_zone0/temp", "45000\n");
  testing::write_file(root / "class/thermal/thermal_zone1/temp", "80500\n");
  testing::write_file(root / "class/thermal/cooling_device0/temp", "99000\n");  // not a zone
  testing::write_file(root / "class/thermal/thermal_zone2/temp", "n/a\n");      // unreadable: left out
  testing::write_file(root / "class/hwmon/hwmon0/temp1_input", "-5000\n");
  testing::write_file(root / "class/hwmon/hwmon0/temp1_max", "100000\n");  // a limit, not a reading
  // Has no line feed, which must not matter.
  testing::write_file(root / "class/hwmon/hwmon1/temp3_input", "80000");
  // These values are exact in binary floating point, so comparing with == works.
  EXPECT_EQ(sorted(ThermalSensors(root.path()).readings_celsius()), (std::vector<float>{-5.0f, 45.0f, 80.0f, 80.5f}));
  // No sensors at all.
  EXPECT_TRUE(ThermalSensors(root / "missing").readings_celsius().empty());
}

}  // namespace
}  // namespace kestro::platform
