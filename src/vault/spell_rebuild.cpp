#include "vault/spell_rebuild.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "spell/spell_corrector.h"

namespace kestro::vault {

void rebuild_spell_after_index(const db::DbPool& pool, setup::SpellCorrectorSlot& slot, IndexRun after) {
  auto vocabulary = spell::load_vault_vocabulary(pool);
  auto whitelist = spell::load_whitelisted_words(pool);
  auto corrector = std::make_shared<spell::SpellCorrector>(
      spell::build_spell_corrector(std::move(vocabulary), std::move(whitelist)));
  {
    std::lock_guard lock(slot.mu);
    slot.corrector.swap(corrector);
  }
  // The old corrector (now in `corrector`) is freed outside the lock.
  corrector.reset();
  log::info("kestro_desktop::vault", "[spell] corrector rebuilt after {}",
            after == IndexRun::kFolder ? "vault index" : "demo vault index");
}

void start_spell_rebuild(const shell::AppHandle& app, db::DbPool pool, std::shared_ptr<setup::SpellCorrectorSlot> slot,
                         IndexRun after) {
  app.runtime().post_blocking([pool = std::move(pool), slot = std::move(slot), after] {
    rebuild_spell_after_index(pool, *slot, after);
  });
}

}  // namespace kestro::vault
