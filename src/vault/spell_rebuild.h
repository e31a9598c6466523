// The spell corrector built from the vault's words at start-up and rebuilt
// after every indexing run, so newly indexed words are known without a
// restart.
#pragma once

#include <memory>

#include "app_state/app_state.h"
#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::vault {

// Which run a rebuild follows (it names it in its log line).
enum class IndexRun { kFolder, kDemo };

// Loads the vault's words and the whitelist, builds a corrector and swaps it
// into the slot, holding the slot's lock only for the swap; then logs
// "[spell] corrector rebuilt after vault index" (or "... after demo vault
// index"). Never fails: a failed load gives fewer words. Blocks on the pool.
void rebuild_spell_after_index(const db::DbPool& pool, app_state::SpellCorrectorSlot& slot, IndexRun after);

// rebuild_spell_after_index on the blocking pool with its own handles, not
// awaited.
void start_spell_rebuild(const shell::AppHandle& app, db::DbPool pool,
                         std::shared_ptr<app_state::SpellCorrectorSlot> slot, IndexRun after);

// The start-up build: the purge of documents whose files are gone (logging
// "[startup] purge_stale removed {n} missing-file documents" when it marked
// any), then the corrector built and swapped in as above, then "[spell]
// corrector initialised from vault vocab". Never fails. Blocks on the pool.
void run_spell_init(const db::DbPool& pool, app_state::SpellCorrectorSlot& slot);

// run_spell_init on the blocking pool with the managed pool and slot, not
// awaited (once per program start).
void start_spell_init(const shell::AppHandle& app);

}  // namespace kestro::vault
