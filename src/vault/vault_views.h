// The vault view's read-only commands: vault_get_stats (and, beside it,
// the search box and the topic map). Each runs on the blocking pool and
// answers the database error's own text unless its body says otherwise.
#pragma once

#include "base/result.h"
#include "shell/dispatch.h"

namespace kestro::vault {

Status register_vault_view_commands(shell::CommandRegistry& registry);

}  // namespace kestro::vault
