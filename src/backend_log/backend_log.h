// The backend companion's output log: "backend.log" in the "logs" folder of
// the application data folder, at most 10 MiB, with one older generation
// "backend.log.1".
//
// Everything the backend writes to its standard output and standard error,
// the shell's errors about it and its termination are written as they come,
// one event at a time and unbuffered. Problems with the log file itself never
// reach the caller as errors: they become at most one "cannot write" notice,
// and one "is being written again" notice once writing works again; the
// pump prints those on standard output and appends them to the boot log,
// never to the backend log.
//
// A `BackendLog` belongs to the pump of one backend launch, which runs on the
// backend boot thread; it needs no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kestro::backend_log {

inline constexpr std::string_view kBackendLogFileName = "backend.log";
// The boot log of the backend's start, in the private runtime folder.
inline constexpr std::string_view kBootLogFileName = "kestro-backend-boot.log";
inline constexpr std::string_view kBackendProgressTarget = "kestro_desktop::backend";
// The size above which the file is rotated before a write.
inline constexpr std::uint64_t kMaxBackendLogBytes = 10'485'760;

// An open file descriptor, closed with its owner.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// The writer of one launch.
struct BackendLog {
  LogFile file;                // none before the first write, after a failure, during a rotation
  std::filesystem::path path;  // "backend.log"
  std::uint64_t max_bytes = kMaxBackendLogBytes;
  std::uint64_t written = 0;  // the file's length at open plus every byte written since
  bool failed = false;        // a failure was reported and no write has succeeded since
};

// The log path with ".1" appended to its full name.
std::filesystem::path rotated_log_path(const std::filesystem::path& log_path);

// Creates the folder, opens the file for appending and learns its length.
Status open_backend_log(BackendLog& log);

// Appends `data`, rotating first when it would take a non-empty file past
// `max_bytes`. Returns a notice on the first failure and on the first success
// after one; otherwise nothing. The bytes of a failed call are lost.
std::optional<std::string> write_backend_log(BackendLog& log, std::string_view data);

// One output event of a running backend.
struct BackendOutputEvent {
  enum class Kind { kStdout, kStderr, kError, kTerminated };
  Kind kind = Kind::kStdout;
  std::string data;                    // a line with its line end, or the shell's error text
  std::optional<std::int64_t> code;    // termination only
  std::optional<std::int64_t> signal;  // termination only

  static BackendOutputEvent stdout_line(std::string line) { return {Kind::kStdout, std::move(line), {}, {}}; }
  static BackendOutputEvent stderr_line(std::string line) { return {Kind::kStderr, std::move(line), {}, {}}; }
  static BackendOutputEvent error(std::string text) { return {Kind::kError, std::move(text), {}, {}}; }
  static BackendOutputEvent terminated(std::optional<std::int64_t> code, std::optional<std::int64_t> signal) {
    return {Kind::kTerminated, {}, code, signal};
  }
};

// The text written for an event: output lines as they came (invalid UTF-8
// replaced by U+FFFD), "[backend spawn error] TEXT\n",
// "[backend terminated] code=Some(1) signal=None\n".
std::string backend_event_text(const BackendOutputEvent& event);

// UTF-8 with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Prints `line` as a progress line, then appends it and "\n" to the boot
// log, which is opened anew for every line (created with mode 0600, never
// through a symbolic link). Never fails: a failure to write is ignored.
void append_boot_log(const std::filesystem::path& boot_log_path, std::string_view line);

// Writes the events of one launch until the backend terminates or
// `next_event` answers nothing (the stream has closed). Blocks the calling
// thread (the backend boot thread); never fails.
void pump_backend_output(const std::function<std::optional<BackendOutputEvent>()>& next_event,
                         const std::filesystem::path& log_path, const std::filesystem::path& boot_log_path);

}  // namespace kestro::backend_log
