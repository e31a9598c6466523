// The program's log file: one file per UTC day ("<prefix>.YYYY-MM-DD") in one
// folder, written by a background thread so that logging never waits for the
// disk. A new file begins with the first line after UTC midnight; earlier
// files stay. Lines are "<UTC time> <LEVEL> <target> <message>" with control
// characters other than tab and newline written as \xNN, so no terminal
// escape sequence ever reaches the file.
//
// Any thread may write. The queue holds at most kMaxQueuedLines; lines beyond
// that are dropped and counted, and the count is written once the writer
// catches up. Destruction writes every queued line, then joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"

namespace kestro::log {

inline constexpr std::size_t kMaxQueuedLines = 100000;

// "<prefix>.YYYY-MM-DD" for the UTC date of `t`.
std::string daily_file_name(std::string_view prefix, SystemTime t);

// One line of the file, newline included. Uses `time`, not record.time.
std::string format_line(const Record& record, SystemTime time);

class DailyFileSink final : public Sink {
 public:
  // Opens today's file (creating the folder is the caller's business) and
  // starts the writer thread. Fails when the file cannot be opened. `clock`
  // stamps every line and decides its file; it must outlive the sink.
  static Result<std::shared_ptr<DailyFileSink>> open(std::filesystem::path folder, std::string prefix,
                                                     const Clock& clock = system_clock());
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  void write(Record record) override;
  void flush(Duration limit) override;

  // The file the last line went to.
  std::filesystem::path current_file() const;

 private:
  struct Line {
    SystemTime time;
    std::string text;
  };
  DailyFileSink(std::filesystem::path folder, std::string prefix, const Clock& clock);
  Status open_for(SystemTime t);
  void run();
  void write_out(const Line& line);

  const std::filesystem::path folder_;
  const std::string prefix_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Line> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t written_total_ = 0;
  std::uint64_t dropped_ = 0;
  bool stop_ = false;

  // Owned by the writer thread after open().
  int fd_ = -1;
  std::string file_date_;
  std::filesystem::path current_;

  std::thread thread_;
};

// The filter the program uses: the value of `variable` when it is set and
// valid, else "info" with the ONNX Runtime wrapper's target at "warn".
Filter filter_from_env(const char* variable = "KESTRO_LOG");
Filter default_filter();

}  // namespace kestro::log
