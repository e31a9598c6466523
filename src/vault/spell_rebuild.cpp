#include "vault/spell_rebuild.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "spell/spell_corrector.h"
#include "vault/purge.h"

namespace kestro::vault {

namespace {

// Builds a corrector from the vault's words and the whitelist without the
// slot's lock and swaps it in under the lock.
void install_spell_corrector(const db::DbPool& pool, app_state::SpellCorrectorSlot& slot) {
  auto vocabulary = spell::load_vault_vocabulary(pool);
  auto whitelist = spell::load_whitelisted_words(pool);
  // The English dictionary never changes: a rebuild keeps the one loaded.
  std::shared_ptr<const spell::EnglishWords> english;
  {
    std::lock_guard lock(slot.mu);
    if (slot.corrector) english = slot.corrector->english();
  }
  if (!english && !(english = spell::EnglishWords::load())) {
    log::warn("kestro_desktop::vault", "[spell] no English dictionary in {}: only the vault's words are known",
              spell::kEnglishDictionaryDir);
  }
  auto corrector = std::make_shared<spell::SpellCorrector>(
      spell::build_spell_corrector(std::move(vocabulary), std::move(whitelist), std::move(english)));
  {
    std::lock_guard lock(slot.mu);
    slot.corrector.swap(corrector);
  }
  // The old corrector (now in `corrector`) is freed outside the lock.
  corrector.reset();
}

}  // namespace

void rebuild_spell_after_index(const db::DbPool& pool, app_state::SpellCorrectorSlot& slot, IndexRun after) {
  install_spell_corrector(pool, slot);
  log::info("kestro_desktop::vault", "[spell] corrector rebuilt after {}",
            after == IndexRun::kFolder ? "vault index" : "demo vault index");
}

void start_spell_rebuild(const shell::AppHandle& app, db::DbPool pool,
                         std::shared_ptr<app_state::SpellCorrectorSlot> slot, IndexRun after) {
  app.runtime().post_blocking(
      [pool = std::move(pool), slot = std::move(slot), after] { rebuild_spell_after_index(pool, *slot, after); });
}

void run_spell_init(const db::DbPool& pool, app_state::SpellCorrectorSlot& slot) {
  // The purge comes first, so the vocabulary is read after the stale
  // documents are marked.
  if (const std::uint64_t purged = purge_stale_documents(pool); purged > 0) {
    log::info("kestro_desktop", "[startup] purge_stale removed {} missing-file documents", purged);
  }
  install_spell_corrector(pool, slot);
  log::info("kestro_desktop", "[spell] corrector initialised from vault vocab");
}

void start_spell_init(const shell::AppHandle& app) {
  app.runtime().post_blocking(
      [pool = app.state().get<db::DbPool>(), slot = app.state().get<app_state::SpellCorrectorSlot>()] {
        run_spell_init(*pool, *slot);
      });
}

}  // namespace kestro::vault
