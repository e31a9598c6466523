/*
 * Turns the backend's output events into text and appends them to a log file of limited size. The
 * pump pulls one event at a time, has it formatted, and hands it to `write_backend_log`, which
 * opens, rotates and writes through the one `BackendLog` the pump owns. A failure closes the file,
 * so the next write begins with a fresh open, and `failed` limits the notices to the changes
 * between failing and working.
 */
#include "backend_log/backend_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd_io.h"
#include "base/progress.h"
#include "base/utf8.h"

namespace kestro::backend_log {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string optional_number(const std::optional<std::int64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string cannot_write_notice(const std::filesystem::path& path, const std::string& error) {
  return "[Backend] cannot write " + path.string() + ": " + error +
         " \xE2\x80\x94 backend output is lost until it can be written again";
}

std::string written_again_notice(const std::filesystem::path& path) {
  return "[Backend] " + path.string() + " is being written again";
}

Status write_fully(int fd, std::string_view data) {
  // `errno` is read at once, before another call can replace it.
  if (!write_all(fd, data)) return fail(errno_text(errno));
  return ok();
}

}  // namespace

void append_boot_log(const std::filesystem::path& boot_log_path, std::string_view line) {
  progress::line(kBackendProgressTarget, line);
  LogFile boot(::open(boot_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // A refused open, such as `O_NOFOLLOW` meeting a link, gives -1, which counts as not open; the
  // line has been printed by then.
  if (boot.is_open()) (void)write_fully(boot.fd(), std::string(line) + "\n");
}

LogFile::~LogFile() { close(); }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    // Two owners would close the same number twice, and by then it could belong to another file.
    other.fd_ = -1;
  }
  return *this;
}

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::filesystem::path rotated_log_path(const std::filesystem::path& log_path) {
  std::filesystem::path rotated = log_path;
  // Appending keeps the full name, `backend.log.1`; `/=` would make a path below the file.
  rotated += ".1";
  return rotated;
}

Status open_backend_log(BackendLog& log) {
  std::error_code ec;
  if (log.path.has_parent_path()) {
    std::filesystem::create_directories(log.path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  LogFile file(::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file.is_open()) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(errno_text(errno));
  // Bytes from an earlier launch count too: with a limit of 100, a file found at 90 bytes is
  // rotated before a write of 20.
  log.written = static_cast<std::uint64_t>(st.st_size);
  log.file = std::move(file);
  return ok();
}

std::optional<std::string> write_backend_log(BackendLog& log, std::string_view data) {
  auto attempt = [&]() -> Status {
    if (!log.file.is_open()) KESTRO_TRY_STATUS(open_backend_log(log));
    // With a limit of 100, 60 + 40 still fits and one more byte rotates. The test for a non-empty
    // file lets a single 150-byte write go whole into an empty one.
    if (log.written > 0 && log.written + data.size() > log.max_bytes) {
      // The open descriptor would follow the file to its new name, so it is closed and the path
      // opened again. That open also measures anew: 0 after a rename, the old length after a
      // failed one.
      log.file.close();
      // A failed rename leaves the file growing; the rotation is tried again
      // before the next write.
      std::error_code ignored;
      std::filesystem::rename(log.path, rotated_log_path(log.path), ignored);
      KESTRO_TRY_STATUS(open_backend_log(log));
    }
    KESTRO_TRY_STATUS(write_fully(log.file.fd(), data));
    // A partial write is not counted, but the failure path closes the file and the next open reads
    // the true length.
    log.written += data.size();
    return ok();
  };
  if (auto written = attempt(); !written) {
    log.file.close();
    if (log.failed) return std::nullopt;
    log.failed = true;
    return cannot_write_notice(log.path, written.error().message);
  }
  if (log.failed) {
    log.failed = false;
    return written_again_notice(log.path);
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) { return utf8::to_valid(bytes); }

std::string backend_event_text(const BackendOutputEvent& event) {
  switch (event.kind) {
    case BackendOutputEvent::Kind::kStdout:
    case BackendOutputEvent::Kind::kStderr:
      return to_utf8_lossy(event.data);
    case BackendOutputEvent::Kind::kError:
      return "[backend spawn error] " + to_utf8_lossy(event.data) + "\n";
    case BackendOutputEvent::Kind::kTerminated:
      return "[backend terminated] code=" + optional_number(event.code) + " signal=" + optional_number(event.signal) +
             "\n";
  }
  return {};
}

void pump_backend_output(const std::function<std::optional<BackendOutputEvent>()>& next_event,
                         const std::filesystem::path& log_path, const std::filesystem::path& boot_log_path) {
  BackendLog log;
  log.path = log_path;
  while (auto event = next_event()) {
    if (auto notice = write_backend_log(log, backend_event_text(*event))) append_boot_log(boot_log_path, *notice);
    // Checked after the write, so the termination line itself reaches the log.
    if (event->kind == BackendOutputEvent::Kind::kTerminated) break;
  }
}

}  // namespace kestro::backend_log
