// Runs a program to completion with its output captured, for tests that drive
// the built kestro_desktop (or another tool) as a user would.
#pragma once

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

// Starts `program` with `args` (argv[1..]) and the test's environment, with
// the given variables set (a nullopt value removes the variable), and waits
// for it to end.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {});

// Reads one line from `fd` (a child's output), without its line feed; what
// was read when the stream ended, or "" at once at its end.
std::string read_line(int fd);

// The built program in the build's bin folder.
std::filesystem::path kestro_desktop_path();

}  // namespace kestro::testing
