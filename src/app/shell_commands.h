// The shell's own synchronous commands that need nothing from a feature:
// greet and get_local_secret.
#pragma once

#include "base/result.h"
#include "shell/dispatch.h"

namespace kestro::app {

// "Hello, {name}! You are running KESTRO AI." with the name as received.
std::string greeting(std::string_view name);

Status register_shell_commands(shell::CommandRegistry& registry);

}  // namespace kestro::app
