/*
 * Runs the daily log file against real files in a temporary folder, and the environment filter
 * against set values of KESTRO_LOG. Since a background thread does the writing, a test calls
 * flush() or destroys the sink before it looks at the result. A manual clock makes the date in a
 * file name and the time in a line exact.
 */
#include "base/log_file.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::log {
namespace {

using namespace std::chrono_literals;
using kestro::testing::read_file;

// Builds the time from a UTC calendar day, so the machine's time zone can't move a test's
// midnight.
SystemTime utc(int y, unsigned m, unsigned d, std::chrono::seconds tod) {
  return SystemTime(std::chrono::sys_days(std::chrono::year(y) / m / d)) + tod;
}

// From 23:59:58 the first one-second step stays in February's file at 23:59:59; the second lands
// exactly on 00:00:00 of 1 March, which already belongs to the new file.
TEST(DailyFileSink, CrossingUtcMidnightStartsTheNextDaysFileAndKeepsTheEarlierOne) {
  kestro::testing::TempDir dir;
  ManualClock clock(utc(2026, 2, 28, 23h + 59min + 58s));
  auto sink = DailyFileSink::open(dir.path(), "kestro.log", clock);
  ASSERT_TRUE(sink) << sink.error().message;
  (*sink)->write({{}, Level::kInfo, "kestro_desktop::vault", "[vault] before midnight"});
  // The clock moves on without a flush, so the expected times hold only if a line is stamped when
  // write() is called, not when the writer thread reaches it.
  clock.advance(1s);
  (*sink)->write({{}, Level::kWarn, "kestro_desktop::db", "[DB] last second"});
  clock.advance(1s);
  (*sink)->write({{}, Level::kInfo, "kestro_desktop::vault", "[vault] after midnight"});
  (*sink)->flush(10s);
  // Valid only after the flush, because the writer thread changes files when it handles the first
  // line of the new day.
  EXPECT_EQ((*sink)->current_file(), dir / "kestro.log.2026-03-01");
  // Resets the shared_ptr inside the Result, which destroys the sink and joins its thread before
  // the files are read.
  sink->reset();

  EXPECT_EQ(read_file(dir / "kestro.log.2026-02-28"),
            "2026-02-28T23:59:58.000000Z INFO kestro_desktop::vault [vault] before midnight\n"
            "2026-02-28T23:59:59.000000Z WARN kestro_desktop::db [DB] last second\n");
  EXPECT_EQ(read_file(dir / "kestro.log.2026-03-01"),
            "2026-03-01T00:00:00.000000Z INFO kestro_desktop::vault [vault] after midnight\n");
}

TEST(DailyFileSink, AppendsToTodaysFileAndWritesEveryQueuedLineOnDestruction) {
  kestro::testing::TempDir dir;
  ManualClock clock(utc(2026, 3, 1, 12h));
  kestro::testing::write_file(dir / "kestro.log.2026-03-01", "earlier run\n");
  {
    auto sink = DailyFileSink::open(dir.path(), "kestro.log", clock);
    ASSERT_TRUE(sink);
    // No flush follows: leaving the block destroys the sink, and that alone must bring all 500
    // lines to disk. 500 is far below kMaxQueuedLines, so no line may be dropped.
    for (int i = 0; i < 500; ++i) (*sink)->write({{}, Level::kInfo, "t", fmt::format("line {}", i)});
  }
  std::string text = read_file(dir / "kestro.log.2026-03-01");
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find(" t line 499\n"), std::string::npos);
  // One line from the earlier run plus 500 new ones.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 501);
}

TEST(DailyFileSink, FailsWhenTheFileCannotBeOpened) {
  kestro::testing::TempDir dir;
  auto sink = DailyFileSink::open(dir / "missing-folder", "kestro.log");
  ASSERT_FALSE(sink);
  EXPECT_NE(sink.error().message.find("missing-folder"), std::string::npos);
}

TEST(LogLine, ControlCharactersNeverReachTheFile) {
  // In the input \x1b is a single escape byte; in the expected text it is four printable
  // characters. The tab passes unchanged, and the record's empty time is ignored in favour of the
  // argument.
  std::string line =
      format_line({{}, Level::kError, "kestro_desktop::x", "red \x1b[31mtext\x1b[0m\tend"}, utc(2026, 3, 1, 1s));
  EXPECT_EQ(line, "2026-03-01T00:00:01.000000Z ERROR kestro_desktop::x red \\x1b[31mtext\\x1b[0m\tend\n");
}

TEST(LogFilterFromEnv, ValidValueReplacesBothDefaultsAndInvalidFallsBackSilently) {
  struct Case {
    std::optional<std::string> value;
    bool info_app, debug_app, info_ort, warn_ort, debug_ort;
  };
  // "info,ort=loud" shows that one bad directive discards the whole value: were only that part
  // skipped, "info" would also switch on info for the ONNX Runtime target. A plain "debug" does
  // reach that target, so its "warn" default isn't merged into a valid value.
  const Case cases[] = {
      {std::nullopt, true, false, false, true, false},
      {"info,ort=loud", true, false, false, true, false},
      {"", true, false, false, true, false},
      {"debug", true, true, true, true, true},
      {"warn,kestro_desktop=debug", true, true, false, true, false},
  };
  for (const auto& c : cases) {
    kestro::testing::ScopedEnv env("KESTRO_LOG", c.value);
    Filter f = filter_from_env();
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(f.enabled(Level::kInfo, "kestro_desktop::vault"), c.info_app);
    EXPECT_EQ(f.enabled(Level::kDebug, "kestro_desktop::vault"), c.debug_app);
    EXPECT_EQ(f.enabled(Level::kInfo, kOnnxRuntimeTarget), c.info_ort);
    EXPECT_EQ(f.enabled(Level::kWarn, kOnnxRuntimeTarget), c.warn_ort);
    EXPECT_EQ(f.enabled(Level::kDebug, kOnnxRuntimeTarget), c.debug_ort);
  }
}

}  // namespace
}  // namespace kestro::log
