// Runs a program to completion with its output captured, for tests that drive
// the built kestro_desktop (or another tool) as a user would.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
};

// The longest a test waits on a program it drives before it takes the program
// for hung: real time, far beyond any run on a loaded machine.
inline constexpr std::chrono::seconds kHangLimit{180};

// Starts `program` with `args` (argv[1..]) and the test's environment, with
// the given variables set (a nullopt value removes the variable), and waits
// for it to end. A run past kHangLimit has its threads' stacks written to
// standard error and is killed (exit_code -1, signal SIGKILL).
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {});

// Reads one line from `fd` (a child's output), without its line feed; what
// was read when the stream ended, or "" at once at its end. With a deadline,
// nullopt when it passes before the line is complete.
std::string read_line(int fd);
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline);

// The stacks of every thread of the running process `pid`, read through gdb,
// so that a hang in a program a test drives shows where it stands.
std::string thread_stacks(int pid);

// The variables of a run in the private home `home`: HOME and the XDG data,
// cache and runtime folders below it (the runtime folder made, mode 0700),
// and KESTRO_CREDENTIAL_STORE set to `credential_store` (nullopt removes it:
// the Secret Service).
std::map<std::string, std::optional<std::string>> private_home_env(const std::filesystem::path& home,
                                                                   std::optional<std::string> credential_store);

// The built program in the build's bin folder.
std::filesystem::path kestro_desktop_path();

// One `kestro_desktop invoke <command> <args>` in the private home, its
// credential store in a file there. Appends the run's standard error, and
// its standard output unless the answer is a secret, to `streams` (for
// checks that no secret is printed); gives the standard output without its
// final line feed (an error text also comes there).
std::string invoke_in_private_home(const std::filesystem::path& home, const std::string& command,
                                   const std::string& args, std::string& streams, bool secret_answer = false);

// Runs the bash script `steps` in a keyring session of its own
// (scripts/with-keyring.sh), for tests that change entries other tests see.
// The script finds `dir` in $T, `outputs` in $O and the built program in
// $KESTRO.
ProgramRun run_in_keyring_session(const std::string& steps, const std::filesystem::path& dir,
                                  const std::filesystem::path& outputs);

}  // namespace kestro::testing
