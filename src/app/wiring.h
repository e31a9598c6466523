// Where the feature modules join the program: their command handlers, the
// start-up steps they need before the first command, and the exit path.
// Each feature adds one line to the matching function in wiring.cpp.
#pragma once

#include <string_view>

#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "base/result.h"

namespace kestro::app {

// Registers every command whose handler exists and that the headless
// channel may serve.
void register_feature_commands(shell::CommandRegistry& registry);

// The start-up before the first command, in steps: the credential store,
// the database, the embedding warm-up. `command` is the one command of an
// in-process invoke (empty for serve): invoke opens only the managed state
// its handler declares. A failure stops the mode with its text.
Status run_feature_startup(const shell::AppHandle& app, std::string_view command);

// The program's exit path, run once when the program stops.
void run_feature_exit(const shell::AppHandle& app);

}  // namespace kestro::app
