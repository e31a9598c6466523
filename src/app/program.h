// The program's modes as hooks for run_program: the window (no argument, or
// "--automation"), "serve" and "invoke". The executable picks the front end
// it carries; a test build adds its own commands.
#pragma once

#include <functional>

#include "app/command_line.h"
#include "app/entry.h"
#include "shell/dispatch.h"
#include "shell/managed_state.h"
#include "window/assets.h"

namespace kestro::app {

struct ProgramSetup {
  const app_config::AssetData& front_end;
  // Commands beyond the program's own (tests).
  std::function<void(shell::CommandRegistry&)> extra_commands;
  // Stand-ins for the window's services (tests): registered in the managed
  // state before the window's own, which then stay out.
  std::function<void(shell::ManagedState&)> stand_ins;
};

ProgramHooks program_hooks(ProgramSetup setup);

}  // namespace kestro::app
