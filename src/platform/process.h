// Child processes this program starts. A child is started without a shell
// (arguments reach it exactly as given), known by the process id it was
// started with, signalled only through that id and collected once. Nothing
// here ever looks a process up by its name: a process of the same name that
// this program did not start is never touched.
//
// A ChildProcess is a handle; copies share one child, and any thread may use
// any copy. Dropping every copy neither stops nor waits for the process
// (companions outlive the code that started them until the exit path stops
// them). The id stays reserved for this program until the child is
// collected, so signalling before collection can only reach our own child;
// after collection every signal is a no-op.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace kestro::platform {

// How long stop() waits after SIGTERM before it forces the end.
inline constexpr Duration kDefaultStopGrace = std::chrono::seconds(5);

// An owned file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

enum class StdStream {
  kInherit,  // the program's own stream
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the caller takes
};

struct SpawnOptions {
  // A path to the program; a bare name (no "/") is looked up on PATH.
  std::filesystem::path program{};
  // The arguments after the program's name.
  std::vector<std::string> args{};
  // Set in the child on top of the inherited environment, in order; a name
  // that is already there gets the new value.
  std::vector<std::pair<std::string, std::string>> env{};
  // Removed from the inherited environment (a variable the child must get
  // only on a condition).
  std::vector<std::string> unset_env{};
  // The child's working folder; the program's own when unset.
  std::optional<std::filesystem::path> working_dir{};
  StdStream in = StdStream::kNull;
  StdStream out = StdStream::kInherit;
  StdStream err = StdStream::kInherit;
};

// How a child ended: by itself with an exit code, or by a signal. Neither is
// set when the status could not be learnt (something else collected it).
struct ExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess {
 public:
  // Starts the program. The child begins with no signal blocked and every
  // signal at its default action (this program blocks its stop signals in
  // every thread, which a child must not inherit), and with no descriptor of
  // ours beyond its three standard streams. Fails with the reason when the
  // program cannot be started.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  int pid() const;

  // The caller's end of a piped stream, handed over once; closed otherwise.
  Fd take_stdin();
  Fd take_stdout();
  Fd take_stderr();

  // Sends `sig` to the child unless it has been collected (then nothing
  // happens: its id may name another process by now).
  Status signal(int sig) const;
  // Ends the child at once (SIGKILL).
  Status kill() const;

  // The status once the child has ended, collecting it; nullopt while it runs.
  std::optional<ExitStatus> try_wait() const;
  // Blocks until the child has ended and returns its status. Several
  // threads may wait at once; all get the same status.
  ExitStatus wait() const;
  // Asks the child to end (SIGTERM), forces the end (SIGKILL) once `grace`
  // has passed on `scheduler` (the process's real one when null) and returns
  // its status.
  ExitStatus stop(Duration grace = kDefaultStopGrace, Scheduler* scheduler = nullptr) const;

  // Copies of one child are equal.
  friend bool operator==(const ChildProcess& a, const ChildProcess& b) { return a.state_ == b.state_; }

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestro::platform
