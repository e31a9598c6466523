/*
 * Finds a companion program, starts it and turns its output into events. find_sidecar() yields a
 * SidecarCommand, whose chained calls collect options; start_sidecar() spawns it with both outputs
 * piped and gives the pipes to a Watcher on a detached thread. The watcher sends the output line
 * by line, then kTerminated with the exit status, and then closes the channel. run_sidecar() is
 * the blocking form: it gathers those events into two strings and kills the child when the timeout
 * fires.
 */
#include "platform/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

// A line longer than this goes out in pieces of this size.
constexpr std::size_t kMaxLineBytes = 1 << 20;
// Without a process descriptor the watcher looks at the child this often.
constexpr int kExitPollMs = 200;

std::string sidecar_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A folder can pass the X_OK test as well, hence the check for a regular file. A path that cannot
// be examined gives false instead of an exception.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// One piped stream of the child, cut into lines.
struct LineStream {
  Fd fd;
  SidecarEvent::Kind kind;
  // Text after the last line feed seen; send_lines() keeps it shorter than kMaxLineBytes between
  // reads.
  std::string pending;
  bool open() const { return fd.is_open(); }
};

// After construction the streams and pidfd_ are used by the thread in run() alone, so they need no
// lock. run() works once, as it ends by closing the channel.
class Watcher {
 public:
  Watcher(ChildProcess child, Fd out, Fd err, Channel<SidecarEvent> events,
          std::function<void(const ChildProcess&, const ExitStatus&)> on_collected)
      : child_(std::move(child)), events_(std::move(events)), on_collected_(std::move(on_collected)) {
    streams_[0] = {std::move(out), SidecarEvent::Kind::kStdout, {}};
    streams_[1] = {std::move(err), SidecarEvent::Kind::kStderr, {}};
    for (auto& s : streams_) {
      // read_available() reads until nothing is left. On a blocking pipe it would hang there and
      // miss the other stream and the child's exit.
      if (s.open()) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
    }
    // This descriptor becomes readable when the child exits, so one poll can wait for output and
    // exit together. On a kernel without the call pidfd_ stays closed and run() checks at
    // intervals.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0));
    if (pidfd >= 0) pidfd_ = Fd(pidfd);
  }

  void run() {
    bool exited = false;
    while (!exited) {
      pollfd fds[3];
      int n = 0;
      // Maps a poll slot back to its stream. Once standard output has ended, standard error sits
      // in slot 0 with index[0] = 1, and the process descriptor in slot 1.
      int index[3] = {-1, -1, -1};
      for (int i = 0; i < 2; ++i) {
        if (!streams_[i].open()) continue;
        index[n] = i;
        fds[n++] = {streams_[i].fd.get(), POLLIN, 0};
      }
      const int pid_slot = pidfd_.is_open() ? n : -1;
      if (pidfd_.is_open()) fds[n++] = {pidfd_.get(), POLLIN, 0};
      if (n == 0) break;  // both streams ended and no descriptor: wait below
      const int rc = ::poll(fds, static_cast<nfds_t>(n), pidfd_.is_open() ? -1 : kExitPollMs);
      if (rc < 0 && errno == EINTR) continue;
      for (int k = 0; k < n; ++k) {
        // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and it must
        // be read to reach its end, or poll would return at once forever.
        if (k == pid_slot || fds[k].revents == 0) continue;
        read_available(streams_[index[k]]);
      }
      if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = true;
      if (!pidfd_.is_open() && child_.try_wait()) exited = true;
    }
    // What the child wrote before it ended is still in the pipes; whatever a
    // process it left behind writes later is not waited for.
    for (auto& s : streams_) {
      // The non-blocking read returns when the pipe is empty, even if a leftover process still
      // holds the write end and no end of file comes.
      if (s.open()) read_available(s);
      flush_pending(s);
    }
    // If the loop ended because there was nothing left to poll, this is where the thread blocks
    // until the child exits.
    const ExitStatus status = child_.wait();
    // Runs on the watcher's thread and before kTerminated is sent, so whoever receives that event
    // knows the callback has returned.
    if (on_collected_) on_collected_(child_, status);
    events_.send({SidecarEvent::Kind::kTerminated, {}, status});
    events_.close();
  }

 private:
  void read_available(LineStream& s) {
    char buf[8192];
    for (;;) {
      const ssize_t got = ::read(s.fd.get(), buf, sizeof buf);
      if (got > 0) {
        s.pending.append(buf, static_cast<std::size_t>(got));
        send_lines(s);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0)
        events_.send(
            {SidecarEvent::Kind::kError, fmt::format("cannot read the output: {}", sidecar_errno_text(errno)), {}});
      // A last line without a line feed is still sent. Closing the descriptor then takes the
      // stream out of the poll set.
      flush_pending(s);
      s.fd.reset();  // end of the stream (or a broken one)
      return;
    }
  }

  // With "ab\ncd\ne" pending, "ab" and "cd" are sent, start ends at 6 and "e" stays for the next
  // read. Erasing once after the loop avoids moving the rest for each line.
  void send_lines(LineStream& s) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = s.pending.find('\n', start);
      if (lf == std::string::npos) break;
      events_.send({s.kind, s.pending.substr(start, lf - start), {}});
      start = lf + 1;
    }
    s.pending.erase(0, start);
    // Only text without a line feed is left here. Cutting it keeps a child that never ends a line
    // from growing the buffer without bound.
    while (s.pending.size() >= kMaxLineBytes) {
      events_.send({s.kind, s.pending.substr(0, kMaxLineBytes), {}});
      s.pending.erase(0, kMaxLineBytes);
    }
  }

  void flush_pending(LineStream& s) {
    if (s.pending.empty()) return;
    events_.send({s.kind, std::move(s.pending), {}});
    // A moved-from string has no specified content; clearing it makes a second flush do nothing.
    s.pending.clear();
  }

  ChildProcess child_;
  Channel<SidecarEvent> events_;
  std::function<void(const ChildProcess&, const ExitStatus&)> on_collected_;
  LineStream streams_[2];
  Fd pidfd_;
};

}  // namespace

fs::path program_dir() {
  std::error_code ec;
  // If the running file was deleted, the kernel appends a note to the link's last component, so
  // the parent folder is still right.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

SidecarCommand& SidecarCommand::arg(std::string value) {
  options_.args.push_back(std::move(value));
  return *this;
}

SidecarCommand& SidecarCommand::args(const std::vector<std::string>& values) {
  options_.args.insert(options_.args.end(), values.begin(), values.end());
  return *this;
}

SidecarCommand& SidecarCommand::env(std::string name, std::string value) {
  options_.env.emplace_back(std::move(name), std::move(value));
  return *this;
}

SidecarCommand& SidecarCommand::unset_env(std::string name) {
  options_.unset_env.push_back(std::move(name));
  return *this;
}

SidecarCommand& SidecarCommand::current_dir(fs::path dir) {
  options_.working_dir = std::move(dir);
  return *this;
}

// Works on a copy, so one command can be started several times. The program and the three streams
// are set last and override what options_ holds.
SpawnOptions SidecarCommand::spawn_options(StdStream out, StdStream err) const {
  SpawnOptions options = options_;
  options.program = program_;
  options.in = StdStream::kNull;
  options.out = out;
  options.err = err;
  return options;
}

Result<SidecarCommand> find_sidecar(std::string_view name, const SidecarPlaces& places) {
  // Checked before the name is joined to any folder, so a name with path separators that is not in
  // the list never reaches the file system.
  if (std::find(kSidecarNames.begin(), kSidecarNames.end(), name) == kSidecarNames.end()) {
    return fail(fmt::format("{} is not a companion program of this application", name));
  }
  const fs::path beside = places.program_dir ? *places.program_dir : program_dir();
  if (!beside.empty() && is_executable_file(beside / std::string(name))) {
    return SidecarCommand(std::string(name), beside / std::string(name));
  }
  std::string path;
  // A given path, even an empty one, replaces the PATH variable.
  if (places.path) {
    path = *places.path;
  } else if (const char* value = std::getenv("PATH")) {
    path = value;
  }
  std::string_view rest = path;
  while (!rest.empty()) {
    // "/usr/bin::/bin" gives "/usr/bin", an empty entry and "/bin". Without a colon, substr takes
    // all that remains and the loop ends.
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry would mean the current folder: never searched.
    if (entry.empty() || entry.front() != '/') continue;
    const fs::path candidate = fs::path(entry) / std::string(name);
    if (is_executable_file(candidate)) return SidecarCommand(std::string(name), candidate);
  }
  return fail(fmt::format("{} was found neither beside the program ({}) nor on PATH", name,
                          beside.empty() ? "its folder is unknown" : beside.string()));
}

Result<StartedSidecar> start_sidecar(const SidecarCommand& command,
                                     std::function<void(const ChildProcess&, const ExitStatus&)> on_collected) {
  KESTRO_TRY(auto child, ChildProcess::spawn(command.spawn_options(StdStream::kPipe, StdStream::kPipe)));
  Channel<SidecarEvent> events;
  auto watcher =
      std::make_shared<Watcher>(child, child.take_stdout(), child.take_stderr(), events, std::move(on_collected));
  // The thread's shared_ptr keeps the watcher alive until run() returns, whatever the caller does
  // with the StartedSidecar.
  std::thread([watcher] { watcher->run(); }).detach();
  return StartedSidecar{std::move(child), std::move(events)};
}

Result<SidecarOutput> run_sidecar(const SidecarCommand& command, Duration timeout, Scheduler& scheduler) {
  KESTRO_TRY(auto started, start_sidecar(command));
  // Shared with the timer callback, which may still be running when this function returns.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  const TimerId timer = scheduler.call_after(timeout, [timed_out, child = started.child] {
    // Set before the kill, so the flag is already true when the kTerminated event caused by that
    // kill arrives.
    timed_out->store(true);
    (void)child.kill();
  });
  SidecarOutput output;
  // Ends when the watcher closes the channel, not at kTerminated.
  while (auto event = started.events.receive()) {
    switch (event->kind) {
      case SidecarEvent::Kind::kStdout:
        // The watcher strips line feeds, so one is put back; output ending in "a" without a line
        // feed comes out as "a\n".
        output.out += event->data + "\n";
        break;
      case SidecarEvent::Kind::kStderr:
        output.err += event->data + "\n";
        break;
      case SidecarEvent::Kind::kError:
        break;
      case SidecarEvent::Kind::kTerminated:
        output.status = event->status;
        break;
    }
  }
  scheduler.cancel(timer);
  // The flag alone decides: if the timer fired just as the child ended by itself, the output is
  // dropped and a timeout reported.
  if (timed_out->load()) return fail(std::string(kSidecarTimedOut));
  return output;
}

}  // namespace kestro::platform
