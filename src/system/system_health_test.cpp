// The health sample on a fake proc folder and a manual clock: the second
// processor sample is read only once the clock has moved the whole window.
#include "system/system_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestro::system {
namespace {

using std::chrono::milliseconds;

std::string meminfo(std::uint64_t total_kib, std::uint64_t available_kib) {
  return "MemTotal: " + std::to_string(total_kib) + " kB\nMemAvailable: " + std::to_string(available_kib) + " kB\n";
}
// busy and idle ticks since boot, split over the stat columns.
std::string stat(std::uint64_t busy, std::uint64_t idle) {
  // Busy ticks go in the first column and idle ticks in the fourth, with zeros elsewhere, so the
  // total is busy plus idle.
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
}

// Runs one sample against files in a temporary folder, with time moved by hand so that the file
// swap falls inside the window.
class SystemHealthTest : public ::testing::Test {
 protected:
  // One sample whose window moves the stat from `before` to `after`.
  SystemHealth sample(const std::string& memory, const std::string& before, const std::string& after) {
    testing::write_file(root_ / "meminfo", memory);
    testing::write_file(root_ / "stat", before);
    const platform::ProcReader reader(root_.path());
    // The sample blocks until the clock moves, and this thread moves the clock, so it has to run
    // on another thread.
    auto result = std::async(std::launch::async, [&] { return sample_system_health(runtime_, reader); });
    while (clock_.pending_timers() == 0) std::this_thread::yield();
    // A pending timer means the sample has reached its pause, so the first stat was already read.
    // Writing earlier could let both samples see `after`.
    testing::write_file(root_ / "stat", after);
    clock_.advance(milliseconds(199));
    // At 199 ms the window is one short. A wait of zero only polls, so a result that is already
    // there fails the test.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock_.advance(milliseconds(1));
    return result.get();
  }

  testing::TempDir root_;
  ManualClock clock_;
  // Declared after the clock it points to, so it is destroyed first.
  Runtime runtime_{RuntimeOptions{0, 4, &clock_}};
};

TEST_F(SystemHealthTest, UsagesOverTheWindowGradedAndWrittenCompactly) {
  struct Case {
    std::string memory;
    std::string before;
    std::string after;
    std::string json;
  };
  // In the first row busy grows by 90 and idle by 10, which is exactly 90% and therefore still
  // WARNING. The fourth row has no tick growth, so its processor use is 0, while 912 of 1024 KiB
  // gives 89.0625%.
  const std::vector<Case> cases = {
      {meminfo(1000, 900), stat(500, 500), stat(590, 510), R"({"cpu_usage":90.0,"ram_usage":10.0,"status":"WARNING"})"},
      {meminfo(1000, 900), stat(0, 0), stat(905, 95), R"({"cpu_usage":90.5,"ram_usage":10.0,"status":"CRITICAL"})"},
      {meminfo(1000, 300), stat(0, 0), stat(70, 30), R"({"cpu_usage":70.0,"ram_usage":70.0,"status":"NOMINAL"})"},
      {meminfo(1024, 112), stat(10, 10), stat(10, 10), R"({"cpu_usage":0.0,"ram_usage":89.0625,"status":"WARNING"})"},
      {meminfo(1000, 0), stat(0, 0), stat(0, 100), R"({"cpu_usage":0.0,"ram_usage":100.0,"status":"CRITICAL"})"},
      {meminfo(1000, 1000), stat(0, 0), stat(3734375, 6265625),
       R"({"cpu_usage":37.34375,"ram_usage":0.0,"status":"NOMINAL"})"},
      // Unreadable figures count as 0.
      {"nothing here\n", "garbage\n", stat(5, 5), R"({"cpu_usage":0.0,"ram_usage":0.0,"status":"NOMINAL"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(sample(c.memory, c.before, c.after)), c.json) << c.after;
}

TEST(GradeSystemHealth, StrictThresholdsEitherFigureDecides) {
  struct Case {
    float cpu;
    float ram;
    const char* status;
  };
  // Both limits are tried at the exact value and just above it. The NaN row compares false twice,
  // so the 50 beside it decides.
  const Case cases[] = {{90, 50, "WARNING"},    {90.01f, 50, "CRITICAL"},      {10, 70, "NOMINAL"},
                        {10, 70.5f, "WARNING"}, {95, 20, "CRITICAL"},          {20, 95, "CRITICAL"},
                        {70, 70, "NOMINAL"},    {std::nanf(""), 50, "NOMINAL"}};
  for (const auto& c : cases) EXPECT_EQ(grade_system_health(c.cpu, c.ram), c.status) << c.cpu << " " << c.ram;
}

}  // namespace
}  // namespace kestro::system
