/*
 * Checks the reader on made-up files with known sums and on broken ones, then on the machine's
 * real figures.
 */
#include "platform/proc_stats.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::platform {
namespace {

TEST(ProcReader, MemoryAndCpuFromAFakeRoot) {
  testing::TempDir root;
  testing::write_file(
      root / "meminfo",
      "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\nHugePages_Total:       0\n");
  // The "cpu" line gives 10 + 1 + 5 + 80 + 4 = 100 ticks, of which 80 + 4 = 84 are idle. Reading
  // the "cpu0" line instead would give 49 and 42.
  testing::write_file(root / "stat", "cpu  10 1 5 80 4 0 0 0 7 0\ncpu0 5 0 2 40 2 0 0 0 0 0\nintr 12345\n");
  const ProcReader reader(root.path());
  EXPECT_EQ(reader.memory().value_or(MemoryFigures{}), (MemoryFigures{1024000, 256000}));
  // Guest time (7) is already counted in user time.
  EXPECT_EQ(reader.cpu_times().value_or(CpuTimes{}), (CpuTimes{100, 84}));

  testing::write_file(root / "meminfo", "MemTotal: 1000 kB\n");
  EXPECT_FALSE(reader.memory());
  // Neither line serves: the first is for a single processor, and the second has a word that is no
  // number.
  testing::write_file(root / "stat", "cpu0 5 0 2 40\ncpu x 1 2 3\n");
  EXPECT_FALSE(reader.cpu_times());
  EXPECT_FALSE(ProcReader(root / "missing").cpu_times());
}

// The real values vary, so only relations that hold on any machine are checked.
TEST(ProcReader, TheMachinesOwnFigures) {
  const ProcReader reader;
  auto memory = reader.memory();
  ASSERT_TRUE(memory) << memory.error().message;
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  auto cpu = reader.cpu_times();
  ASSERT_TRUE(cpu) << cpu.error().message;
  EXPECT_LE(cpu->idle, cpu->total);
}

}  // namespace
}  // namespace kestro::platform
