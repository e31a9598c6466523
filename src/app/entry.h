// The program's entry: prepares the environment, starts file logging, makes
// the asynchronous runtime and hands over to the mode the command line asks
// for. `main` only builds the hooks and calls run_program; everything here is
// reachable from tests.
//
// Modes: no argument runs the program (the window once it is plugged in;
// headless until SIGINT or SIGTERM before that); "serve" and "invoke" run the
// headless command channel. A mode whose hook is not set answers with a
// message and exit code 2.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "base/version.h"

namespace kestro::app {

using ::kestro::kAppVersion;
inline constexpr std::string_view kLogTarget = "kestro_desktop::main";
inline constexpr std::string_view kLogPrefix = "kestro.log";
inline constexpr const char* kOrtDylibVar = "ORT_DYLIB_PATH";
inline constexpr std::string_view kOrtLibraryName = "libonnxruntime.so.1";
inline constexpr const char* kLogFilterVar = "KESTRO_LOG";

// SIGINT and SIGTERM, blocked in every thread from construction on (make it
// before any thread starts, so none of them inherits the default action), and
// received by wait() in an orderly way.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // Blocks until SIGINT or SIGTERM arrives; returns its number.
  int wait() const;
  // Ends a wait() from inside the program (a quit request).
  void request_stop() const;

 private:
  sigset_t set_;
};

// What a mode receives once logging and the runtime are up.
struct ProgramContext {
  std::vector<std::string> args;  // the command line after the mode word
  Runtime& runtime;
  const StopSignal& stop;
  std::filesystem::path log_dir;
};

using ModeHook = std::function<int(ProgramContext&)>;

struct ProgramHooks {
  // Records crashes from here on; receives the crash folder (beside the log
  // folder) and the version text.
  std::function<void(const std::filesystem::path& crash_dir, std::string_view version)> install_crash_reporter;
  // The program itself (the window and its setup). Unset: headless until a
  // stop signal.
  ModeHook run_shell;
  ModeHook serve;   // "serve"
  ModeHook invoke;  // "invoke COMMAND 'JSON'"
};

// Sets ORT_DYLIB_PATH to the ONNX Runtime library in `exe_dir` when that file
// exists, replacing an inherited value; otherwise leaves the environment as
// it is. Returns whether it set the variable. Call before any thread starts.
bool publish_onnxruntime_path(const std::optional<std::filesystem::path>& exe_dir);

// Keeps the process out of core files and debuggers of the same user
// (not dumpable, core limit zero): it holds the vault key and opened secrets
// in memory. Release builds call it first thing; fails with the system's
// reason.
Status disable_core_dumps();

// "logs" in shell::log_root_dir().
std::filesystem::path log_dir();

// Creates the log folder (a failure is ignored), opens today's log file with
// its writer thread and installs it with the filter from KESTRO_LOG. Fails
// when the file cannot be opened or logging was already started.
Status start_logging(const std::filesystem::path& dir);

// The whole program: steps in order, then the mode. Returns the exit code.
int run_program(int argc, char** argv, const ProgramHooks& hooks);

}  // namespace kestro::app
