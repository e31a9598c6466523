/*
 * Writes log records to one file per UTC day through a background thread. write() formats the line
 * on the caller's thread and queues it; run() takes the whole queue at once and writes it with the
 * mutex released, so callers do not wait for the disk. The mutex guards the queue, the counters,
 * the stop flag and the current path, while the descriptor and its date belong to the writer
 * thread once open() has started it. Destruction drains the queue before closing the file.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fd_io.h"

namespace kestro::log {
namespace {

std::string utc_date(SystemTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Escapes control bytes other than tab and newline, so byte 0x1b comes out as the four characters
// \x1b. The test uses the unsigned value because a signed char would put UTF-8 bytes below 0x20.
void append_clean(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string daily_file_name(std::string_view prefix, SystemTime t) { return fmt::format("{}.{}", prefix, utc_date(t)); }

// Stamps the line with `time`, not `record.time`. The sink passes the same moment that later picks
// the file, so a line's date agrees with its file name.
std::string format_line(const Record& record, SystemTime time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::hh_mm_ss hms(micros - day);
  std::string line =
      fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z {} ", utc_date(time), hms.hours().count(), hms.minutes().count(),
                  hms.seconds().count(), hms.subseconds().count(), level_name(record.level));
  append_clean(line, record.target);
  line += ' ';
  append_clean(line, record.message);
  line += '\n';
  return line;
}

DailyFileSink::DailyFileSink(std::filesystem::path folder, std::string prefix, const Clock& clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(clock) {}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(std::filesystem::path folder, std::string prefix,
                                                           const Clock& clock) {
  std::shared_ptr<DailyFileSink> sink(new DailyFileSink(std::move(folder), std::move(prefix), clock));
  // The first file is opened before the thread starts, so a failure reaches the caller and the two
  // never touch the descriptor together.
  KESTRO_TRY_STATUS(sink->open_for(clock.now()));
  // The thread holds a raw pointer because a shared one would keep the sink alive and its
  // destructor, which stops the thread, would never run.
  sink->thread_ = std::thread([raw = sink.get()] { raw->run(); });
  return sink;
}

DailyFileSink::~DailyFileSink() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status DailyFileSink::open_for(SystemTime t) {
  std::string date = utc_date(t);
  if (fd_ >= 0 && date == file_date_) return ok();
  std::filesystem::path path = folder_ / fmt::format("{}.{}", prefix_, date);
  // Log lines name the user's files and questions: only the user reads them.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(fmt::format("cannot open the log file {}: {}", path.string(), std::strerror(errno)));
  }
  ::fchmod(fd, 0600);
  // The old descriptor is closed only once the new one is open, so a failed open leaves the old
  // state and the next line tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  file_date_ = std::move(date);
  std::lock_guard lock(mu_);
  current_ = std::move(path);
  return ok();
}

std::filesystem::path DailyFileSink::current_file() const {
  std::lock_guard lock(mu_);
  return current_;
}

void DailyFileSink::write(Record record) {
  const SystemTime now = clock_.now();
  Line line{now, format_line(record, now)};
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    // A full queue drops the new line and counts it instead of blocking the caller. Dropped lines
    // stay out of queued_total_, so flush() does not wait for them.
    if (queue_.size() >= kMaxQueuedLines) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_total_;
  }
  wake_.notify_one();
}

void DailyFileSink::flush(Duration limit) {
  std::unique_lock lock(mu_);
  // Takes the total as it stands now, so lines queued later do not lengthen the wait. With 5
  // queued and 3 written, it returns after 2 more or at the limit.
  const std::uint64_t target = queued_total_;
  written_.wait_for(lock, limit, [&] { return written_total_ >= target; });
}

void DailyFileSink::write_out(const Line& line) {
  // A file that cannot be opened after midnight loses its lines rather than
  // stopping the program; the next line tries again.
  if (!open_for(line.time)) return;
  write_all(fd_, line.text);
}

void DailyFileSink::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Stopping ends the loop only when the queue is empty, so lines accepted before the stop are
    // still handled.
    if (queue_.empty() && stop_) return;
    std::deque<Line> batch;
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    // Besides freeing the callers, this unlock is required because open_for() locks the same mutex
    // when the day changes.
    lock.unlock();
    for (const auto& line : batch) write_out(line);
    if (dropped > 0) {
      const SystemTime now = clock_.now();
      Record note{now, Level::kWarn, "kestro_desktop::log",
                  fmt::format("[log] {} lines dropped: the writer fell behind", dropped)};
      write_out(Line{now, format_line(note, now)});
    }
    lock.lock();
    // Counts lines whose file could not be opened too; otherwise flush() would wait out its limit
    // for them.
    written_total_ += batch.size();
    written_.notify_all();
  }
}

Filter default_filter() {
  Filter f(Level::kInfo);
  f.set(std::string(kOnnxRuntimeTarget), Level::kWarn);
  return f;
}

// A valid setting replaces the default filter entirely: "debug" alone also lifts the warn limit on
// the ONNX Runtime target. An unset, empty or invalid variable gives default_filter().
Filter filter_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  Filter f;
  if (value != nullptr && Filter::parse(value, &f)) return f;
  return default_filter();
}

}  // namespace kestro::log
