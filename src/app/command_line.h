// What the command line asks for before anything is opened: the usage, the
// version, the list of commands, and the refusal of arguments the program
// does not know. Answering these touches no file, lock or log.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro::app {

inline constexpr const char* kProgramName = "kestro_desktop";
// Opens the window for a WebDriver session (tests only).
inline constexpr const char* kAutomationFlag = "--automation";
inline constexpr const char* kUsageLine =
    "usage: kestro_desktop [--automation] | serve | invoke COMMAND [JSON|-] | commands | --help | --version";

// The text of --help: the modes, where the program keeps its files, the
// environment settings a user may set, and where the commands are listed.
std::string usage_text();

// One line per command of the dispatcher's table: its name, then its argument
// keys (an optional one followed by "?"), separated by blanks.
std::string command_list_text();

// An answer given without starting the program.
struct EarlyAnswer {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// The answer for `args` (the command line after the program's name) when it
// is one given without starting: --help, -h, --version, commands, or a usage
// error. Nullopt when the program should start its mode.
std::optional<EarlyAnswer> answer_before_start(const std::vector<std::string>& args);

}  // namespace kestro::app
