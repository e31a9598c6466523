// The tool table's two UI commands: list_tools (the table as the user
// interface shows it) and python_exec (the script command, which runs
// nothing: after the vault check, the data folder and the size test it
// always refuses).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "governor/governor.h"
#include "shell/dispatch.h"

namespace kestro::tools {

inline constexpr std::size_t kPythonCodeLimit = 100000;
inline constexpr std::string_view kPythonTooLong = "PYTHON_EXEC: code exceeds 100KB limit";
inline constexpr std::string_view kPythonUnavailable = "PYTHON_EXEC: Python execution is not available in this build";

// The application data folder, or why it cannot be determined.
using DataDirResolver = std::function<Result<std::filesystem::path>()>;

// Always an error: the vault refusal, "VAULT_ROOT_ERR: " + the resolver's
// text, kPythonTooLong for more than kPythonCodeLimit bytes, otherwise
// kPythonUnavailable. Starts nothing and writes nothing.
Status python_exec(const governor::Governor& governor, const DataDirResolver& data_dir, std::string_view code);

// `data_dir` null: the application handle's data folder (tests replace it).
Status register_tool_commands(shell::CommandRegistry& registry, DataDirResolver data_dir = {});

}  // namespace kestro::tools
