// The UI commands of the configuration store: config_get, config_get_all
// and config_set. They run on the blocking pool (database and credential
// store) and find the pool and the credential store in the managed state.
#pragma once

#include "base/result.h"
#include "shell/dispatch.h"

namespace kestro::config {

Status register_config_commands(shell::CommandRegistry& registry);

}  // namespace kestro::config
