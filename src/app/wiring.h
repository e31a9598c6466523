// Where the feature modules join the program: their command handlers and
// the exit path (the start-up steps are the setup sequence, app/setup.h).
// Each feature adds one line to the matching function in wiring.cpp.
#pragma once

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::app {

// Registers every command whose handler exists and that the headless
// channel may serve.
void register_feature_commands(shell::CommandRegistry& registry);

// The program's exit path, run once when the program stops.
void run_feature_exit(const shell::AppHandle& app);

}  // namespace kestro::app
