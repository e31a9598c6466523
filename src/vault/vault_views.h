// The vault view's read-only commands: vault_get_stats, vault_search and
// vault_get_topics. Each runs on the blocking pool (the search as a task) and
// answers the database error's own text unless its body says otherwise.
#pragma once

#include "base/result.h"
#include "shell/dispatch.h"

namespace kestro::vault {

Status register_vault_view_commands(shell::CommandRegistry& registry);

}  // namespace kestro::vault
