#include "backend_log/backend_log.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::backend_log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t kLineBytes = 1024;

// Line `i` of a burst: its number first, so the rotation point can be read
// back from the files, padded to exactly kLineBytes with its line end.
std::string numbered_line(std::size_t i) {
  char head[32];
  std::snprintf(head, sizeof head, "line %08zu ", i);
  std::string line(head);
  line.resize(kLineBytes - 1, 'x');
  return line + "\n";
}

BackendLog log_at(const fs::path& path, std::uint64_t max_bytes = kMaxBackendLogBytes) {
  BackendLog log;
  log.path = path;
  log.max_bytes = max_bytes;
  return log;
}

// An event stream that hands out `queue` front to back, then closes.
std::function<std::optional<BackendOutputEvent>()> stream_of(std::deque<BackendOutputEvent>& queue) {
  return [&queue]() -> std::optional<BackendOutputEvent> {
    if (queue.empty()) return std::nullopt;
    auto e = std::move(queue.front());
    queue.pop_front();
    return e;
  };
}

TEST(BackendLog, ElevenMebibytesLeaveTwoFilesRotatedAtTheLimit) {
  TempDir dir;
  const fs::path path = dir / "logs" / "backend.log";
  BackendLog log = log_at(path);
  const std::size_t lines = 11 * 1024 * 1024 / kLineBytes;
  for (std::size_t i = 0; i < lines; ++i) ASSERT_EQ(write_backend_log(log, numbered_line(i)), std::nullopt);

  // 10 MiB is a whole number of lines, so the rotated file is filled to the
  // byte and the line that would have passed it starts the new file.
  const fs::path rotated = rotated_log_path(path);
  EXPECT_EQ(rotated, dir / "logs" / "backend.log.1");
  EXPECT_EQ(fs::file_size(rotated), kMaxBackendLogBytes);
  EXPECT_EQ(fs::file_size(path), lines * kLineBytes - kMaxBackendLogBytes);
  const std::size_t first_new = kMaxBackendLogBytes / kLineBytes;
  const std::string old_text = read_file(rotated);
  const std::string new_text = read_file(path);
  EXPECT_EQ(old_text.substr(old_text.size() - kLineBytes), numbered_line(first_new - 1));
  EXPECT_EQ(new_text.substr(0, kLineBytes), numbered_line(first_new));
  EXPECT_EQ(new_text.substr(new_text.size() - kLineBytes), numbered_line(lines - 1));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "logs")) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 2u);
}

TEST(BackendLog, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  TempDir dir;
  const fs::path path = dir / "backend.log";
  const fs::path rotated = rotated_log_path(path);
  write_file(rotated, "an older generation\n");

  BackendLog log = log_at(path, 100);
  ASSERT_EQ(write_backend_log(log, std::string(60, 'a')), std::nullopt);
  ASSERT_EQ(write_backend_log(log, std::string(40, 'b')), std::nullopt);  // exactly at the limit
  ASSERT_EQ(write_backend_log(log, ""), std::nullopt);
  EXPECT_EQ(fs::file_size(path), 100u);
  EXPECT_EQ(read_file(rotated), "an older generation\n");

  ASSERT_EQ(write_backend_log(log, "c"), std::nullopt);  // the next non-empty write rotates
  EXPECT_EQ(read_file(rotated), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(read_file(path), "c");

  // A new launch learns the size of the file it finds.
  write_file(path, std::string(90, 'd'));
  BackendLog next_launch = log_at(path, 100);
  ASSERT_EQ(write_backend_log(next_launch, std::string(20, 'e')), std::nullopt);
  EXPECT_EQ(read_file(rotated), std::string(90, 'd'));
  EXPECT_EQ(read_file(path), std::string(20, 'e'));

  // One write larger than the limit goes whole into an empty file.
  fs::remove(path);
  BackendLog big = log_at(path, 100);
  ASSERT_EQ(write_backend_log(big, std::string(150, 'f')), std::nullopt);
  EXPECT_EQ(fs::file_size(path), 150u);
  ASSERT_EQ(write_backend_log(big, "g"), std::nullopt);
  EXPECT_EQ(fs::file_size(rotated), 150u);
  EXPECT_EQ(read_file(path), "g");
}

TEST(BackendLog, AFailedRotationKeepsWritingAndIsRetried) {
  TempDir dir;
  const fs::path path = dir / "backend.log";
  const fs::path rotated = rotated_log_path(path);
  // A non-empty folder in the way makes the rename fail.
  write_file(rotated / "blocker", "x");

  BackendLog log = log_at(path, 100);
  ASSERT_EQ(write_backend_log(log, std::string(80, 'a')), std::nullopt);
  ASSERT_EQ(write_backend_log(log, std::string(40, 'b')), std::nullopt);
  EXPECT_EQ(fs::file_size(path), 120u);

  fs::remove_all(rotated);
  ASSERT_EQ(write_backend_log(log, "c"), std::nullopt);
  EXPECT_EQ(fs::file_size(rotated), 120u);
  EXPECT_EQ(read_file(path), "c");
}

TEST(BackendLog, AnUnwritableFolderIsReportedOnceAndItsRecoveryOnce) {
  TempDir dir;
  // A file where the log folder belongs stops writing even for root.
  const fs::path logs = dir / "logs";
  write_file(logs, "not a folder");
  const fs::path path = logs / "backend.log";
  const fs::path boot_log = dir / "boot.log";

  std::deque<BackendOutputEvent> events;
  for (int i = 0; i < 3; ++i) events.push_back(BackendOutputEvent::stdout_line("lost " + std::to_string(i) + "\n"));
  events.push_back(BackendOutputEvent::stdout_line("kept 1\n"));
  events.push_back(BackendOutputEvent::stderr_line("kept 2\n"));
  events.push_back(BackendOutputEvent::terminated(1, std::nullopt));
  std::size_t delivered = 0;
  auto next = [&, inner = stream_of(events)]() {
    if (delivered++ == 3) fs::remove(logs);  // the folder becomes writable
    return inner();
  };
  pump_backend_output(next, path, boot_log);

  const std::string notices = read_file(boot_log);
  const std::string cannot = "[Backend] cannot write " + path.string() + ": ";
  const std::string again = "[Backend] " + path.string() + " is being written again\n";
  ASSERT_EQ(notices.rfind(cannot, 0), 0u) << notices;
  const std::size_t line_end = notices.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  const std::string first = notices.substr(0, line_end);
  const std::string tail = " \xE2\x80\x94 backend output is lost until it can be written again";
  EXPECT_TRUE(first.ends_with(tail)) << first;
  EXPECT_GT(first.size(), cannot.size() + tail.size()) << "the error text sits between the path and the dash";
  EXPECT_EQ(notices.substr(line_end + 1), again);
  EXPECT_EQ(read_file(path), "kept 1\nkept 2\n[backend terminated] code=Some(1) signal=None\n");
}

TEST(BackendLog, EventsAreWrittenInArrivalOrderUntilTermination) {
  TempDir dir;
  const fs::path path = dir / "logs" / "backend.log";
  std::deque<BackendOutputEvent> events = {
      BackendOutputEvent::stdout_line("listening on 4003\n"), BackendOutputEvent::stderr_line("warn: caf\xE9\r\n"),
      BackendOutputEvent::error("spawn failed: \xFF"),        BackendOutputEvent::stdout_line("no line end"),
      BackendOutputEvent::terminated(std::nullopt, 9),        BackendOutputEvent::stdout_line("after the end\n"),
  };
  pump_backend_output(stream_of(events), path, dir / "boot.log");
  EXPECT_EQ(read_file(path),
            "listening on 4003\n"
            "warn: caf\xEF\xBF\xBD\r\n"
            "[backend spawn error] spawn failed: \xEF\xBF\xBD\n"
            "no line end"
            "[backend terminated] code=None signal=Some(9)\n");
  EXPECT_EQ(events.size(), 1u) << "nothing is read after the termination";
  EXPECT_FALSE(fs::exists(dir / "boot.log"));

  // A stream that closes without a termination ends the pump too.
  events = {BackendOutputEvent::stdout_line("again\n")};
  pump_backend_output(stream_of(events), path, dir / "boot.log");
  EXPECT_EQ(read_file(path).substr(read_file(path).size() - 6), "again\n");
}

TEST(BackendLog, InvalidUtf8BecomesOneReplacementPerIllFormedRun) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated at the end
      {"\xE2\x82"
       "A",
       r + "A"},  // truncated before ASCII
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestro::backend_log
