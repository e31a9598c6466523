// Companion programs ("sidecars") that ship beside the executable: looked up
// by name, started without a shell with their arguments, environment and
// working folder, and either run to completion with their output captured
// or started with a stream of output events.
//
// Only the three companion names are sidecars; any other name fails the
// lookup. A sidecar is found beside the running program first, then on PATH
// (an empty PATH entry is never taken as the current folder).
//
// The event stream of a started sidecar: one event per line of standard
// output or standard error (without its line feed), an error text when a
// stream cannot be read, and finally one termination event with the exit
// code or the signal, after which the channel closes. A watcher thread per
// sidecar produces the events and collects the process; the child handle
// that comes with the stream does not stop the process when dropped.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "platform/process.h"

namespace kestro::platform {

inline constexpr std::string_view kBackendSidecar = "kestro-backend";
inline constexpr std::string_view kOllamaSidecar = "ollama";
inline constexpr std::string_view kLlamaServerSidecar = "llama-server";
inline constexpr std::array<std::string_view, 3> kSidecarNames = {kBackendSidecar, kOllamaSidecar, kLlamaServerSidecar};

// Where sidecars are looked for; unset members take the running program's
// folder and the PATH of the environment. Tests point them elsewhere.
struct SidecarPlaces {
  std::optional<std::filesystem::path> program_dir;
  std::optional<std::string> path;
};

// The folder of the running program file; empty when it cannot be read.
std::filesystem::path program_dir();

// A sidecar ready to start: the program found, plus what the caller adds.
class SidecarCommand {
 public:
  SidecarCommand(std::string name, std::filesystem::path program)
      : name_(std::move(name)), program_(std::move(program)) {}

  SidecarCommand& arg(std::string value);
  SidecarCommand& args(const std::vector<std::string>& values);
  // Set in the child on top of the program's own environment.
  SidecarCommand& env(std::string name, std::string value);
  // Removed from the program's environment before the child gets it.
  SidecarCommand& unset_env(std::string name);
  SidecarCommand& current_dir(std::filesystem::path dir);

  const std::string& name() const { return name_; }
  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return options_.args; }
  const std::vector<std::pair<std::string, std::string>>& environment() const { return options_.env; }
  const std::optional<std::filesystem::path>& working_dir() const { return options_.working_dir; }
  // The spawn options with the given stream choices.
  SpawnOptions spawn_options(StdStream out, StdStream err) const;

 private:
  std::string name_;
  std::filesystem::path program_;
  SpawnOptions options_;
};

// Finds the sidecar `name`. Fails for a name that is not a sidecar, and when
// the program is neither beside the executable nor on PATH.
Result<SidecarCommand> find_sidecar(std::string_view name, const SidecarPlaces& places = {});

struct SidecarEvent {
  enum class Kind { kStdout, kStderr, kError, kTerminated };
  Kind kind = Kind::kStdout;
  std::string data;     // the line's bytes (no line feed), or the error text
  ExitStatus status{};  // for kTerminated
};

struct StartedSidecar {
  ChildProcess child;
  Channel<SidecarEvent> events;
};

// Starts the sidecar with both output streams piped into the event stream.
// `on_collected`, when given, runs on the watcher thread once the process has
// ended and been collected, before the termination event is sent.
Result<StartedSidecar> start_sidecar(const SidecarCommand& command,
                                     std::function<void(const ChildProcess&, const ExitStatus&)> on_collected = {});

struct SidecarOutput {
  ExitStatus status;
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
};

// The error text of a run that outlived its time-out.
inline constexpr std::string_view kSidecarTimedOut = "timed out";

// Runs the sidecar to completion and returns what it wrote, waiting at most
// `timeout` on `scheduler`; then the process is killed and the run fails with
// kSidecarTimedOut. Blocks the calling thread.
Result<SidecarOutput> run_sidecar(const SidecarCommand& command, Duration timeout, Scheduler& scheduler);

}  // namespace kestro::platform
