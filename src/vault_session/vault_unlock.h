// Unlocking and locking the vault: the identity PIN opens the vault session,
// seals every secret setting still stored in the clear and starts the LAN
// sync activation; identity_lock locks the session again.
//
// Blocking (PIN check, credential store, database): call on the blocking
// pool, never on a runtime task thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "platform/credential_store.h"

namespace kestro::vault_session {

inline constexpr std::string_view kUnlockPinNotSetText =
    "PIN_NOT_SET: No master PIN configured. Call identity_set_pin first.";

// Seals the value of every setting whose key names a secret and whose value
// is not sealed yet, row by row through the configuration store. A row that
// cannot be sealed or written is skipped; a failing listing ends the pass.
// Nothing is reported: the unlock succeeds either way. Returns how many rows
// were sealed.
std::size_t seal_plain_secrets(const db::DbPool& pool, platform::CredentialStore& store);

// Checks the PIN, opens the session, seals the plain secrets and calls
// `start_sync_activation` (which must not wait). Errors: the PIN check's
// texts, or kUnlockPinNotSetText when no identity PIN is stored; the session
// is then left as it was.
Status identity_unlock(const db::DbPool& pool, platform::CredentialStore& store, const Clock& clock,
                       const governor::Governor& governor, std::string_view pin,
                       const std::function<void()>& start_sync_activation);

// Locks the session; no PIN, no settings, no sync tasks are touched.
void identity_lock(const governor::Governor& governor);

}  // namespace kestro::vault_session
