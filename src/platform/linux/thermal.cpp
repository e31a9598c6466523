/*
 * Collects temperatures in degrees Celsius from the thermal zones and hardware monitors below a
 * root folder laid out like sysfs. for_each_entry finds the matching entries and read_millidegrees
 * parses each file; what cannot be listed, read or parsed is left out without an error. Readings
 * come in folder order, which is unspecified, and a sensor shown in both places appears twice.
 */
#include "platform/thermal.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd_io.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

// A sensor file holds one decimal number and a line feed.
constexpr std::size_t kSensorFileLimit = 64;

std::optional<float> read_millidegrees(const fs::path& file) {
  auto text = read_file_no_follow(file, kSensorFileLimit);
  if (!text) return std::nullopt;
  std::string_view value(*text);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  std::int64_t milli = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), milli);
  // The whole text must be a number: "45000" gives 45.0, while "n/a", "45000x" and an empty file
  // give nothing.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return static_cast<float>(static_cast<double>(milli) / 1000.0);
}

// The entries of `dir` whose names begin with `prefix` (none when the
// folder cannot be listed).
template <class F>
void for_each_entry(const fs::path& dir, std::string_view prefix, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // increment(ec) reports a failure through ec where ++ would throw.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) f(it->path(), name);
  }
}

}  // namespace

std::vector<float> ThermalSensors::readings_celsius() const {
  std::vector<float> out;
  for_each_entry(root_ / "class" / "thermal", "thermal_zone", [&](const fs::path& zone, const std::string&) {
    if (auto value = read_millidegrees(zone / "temp")) out.push_back(*value);
  });
  for_each_entry(root_ / "class" / "hwmon", "hwmon", [&](const fs::path& monitor, const std::string&) {
    for_each_entry(monitor, "temp", [&](const fs::path& file, const std::string& name) {
      // Accepts temp1_input and passes over limits such as temp1_max.
      if (!name.ends_with("_input")) return;
      if (auto value = read_millidegrees(file)) out.push_back(*value);
    });
  });
  return out;
}

}  // namespace kestro::platform
