/*
 * Turns a correct PIN into an open session and then seals settings still stored in the clear.
 * Nothing is opened, sealed or started until the PIN check has passed.
 */
#include "vault_session/vault_unlock.h"

#include <string>

#include "config/config_store.h"
#include "vault_session/master_pin.h"

namespace kestro::vault_session {

std::size_t seal_plain_secrets(const db::DbPool& pool, platform::CredentialStore& store) {
  auto rows = config::list_config_rows(pool);
  if (!rows) return 0;
  std::size_t sealed = 0;
  for (const config::ConfigRow& row : *rows) {
    // Sealed values are passed over, so a later unlock retries just the rows that are still plain.
    if (config::is_sealed_value(row.value) || !config::is_secret_config_key(row.key)) continue;
    // Seals under the vault key and writes the row; a failure leaves it as it was.
    if (config::write_config_value(pool, store, row.key, row.value)) ++sealed;
  }
  return sealed;
}

Status identity_unlock(const db::DbPool& pool, platform::CredentialStore& store, const Clock& clock,
                       const governor::Governor& governor, std::string_view pin,
                       const std::function<void()>& start_sync_activation) {
  KESTRO_TRY(const bool matched, check_master_pin_hash(pool, store, clock, pin));
  // A wrong PIN has already returned as an error above; false means that no PIN is stored.
  if (!matched) return fail(std::string(kUnlockPinNotSetText));
  governor::open_vault_session(governor);
  (void)seal_plain_secrets(pool, store);
  if (start_sync_activation) start_sync_activation();
  return ok();
}

void identity_lock(const governor::Governor& governor) { governor::lock_vault_session(governor); }

}  // namespace kestro::vault_session
