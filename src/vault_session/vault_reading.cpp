/*
 * Looks at the vault session first and at the PIN's row second; the AppHandle form only finds the
 * governor for the other.
 */
#include "vault_session/vault_reading.h"

#include <string>

#include "app_state/app_state.h"
#include "vault_session/master_pin.h"

namespace kestro::vault_session {

Status check_vault_reading(const governor::Governor* governor, const db::DbPool& pool) {
  if (governor != nullptr) {
    const auto session = governor::current_vault_session(*governor);
    // An unlocked session answers before the database is touched, so a failing pool cannot refuse
    // the reading then.
    if (session && session->unlocked) return ok();
  }
  KESTRO_TRY(const std::uint32_t pin_length, identity_has_pin(pool));
  if (pin_length > 0) return fail(std::string(governor::kVaultLocked));
  return ok();
}

Status check_vault_reading(const shell::AppHandle& app, const db::DbPool& pool) {
  const auto state = app.state().get<app_state::AppState>();
  return check_vault_reading(state ? &state->governor : nullptr, pool);
}

}  // namespace kestro::vault_session
