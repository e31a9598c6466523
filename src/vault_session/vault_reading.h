// Whether the vault's documents may be shown now: the commands that read
// them out (search, topics, the recognition report with its file names,
// opening a document) ask before they run. While a master PIN is set they
// answer the lock's refusal unless the vault is unlocked in this run (after
// every start it is locked until the PIN is given); without a PIN there is
// no lock and they run.
//
// Blocking (reads the PIN's row through the pool); any thread that may
// block.
#pragma once

#include "base/result.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "shell/app_handle.h"

namespace kestro::vault_session {

// Ok, or governor::kVaultLocked; a failed read of the PIN's row fails with
// its database error. `governor` may be null (no session: locked when a PIN
// is set).
Status check_vault_reading(const governor::Governor* governor, const db::DbPool& pool);
// The same with the governor of the program's AppState, if it has one.
Status check_vault_reading(const shell::AppHandle& app, const db::DbPool& pool);

}  // namespace kestro::vault_session
