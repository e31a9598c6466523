// The UI commands of the two escrows: the recovery escrow's three commands,
// answered on the delivering thread, and the identity payload's two, run on
// the blocking pool.
#pragma once

#include "base/result.h"

namespace kestro::shell {
class CommandRegistry;
}

namespace kestro::backup_escrow {

Status register_backup_escrow_commands(shell::CommandRegistry& registry);

}  // namespace kestro::backup_escrow
