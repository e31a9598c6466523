// The UI commands of the credential-store entries, the master PIN and the
// vault session: get_session_token, store_session_token,
// clear_session_tokens, get_pin_status, set_master_pin, verify_master_pin
// and identity_lock answer at once on the delivering thread; identity_set_pin,
// identity_has_pin, identity_reset_pin and identity_unlock run on the
// blocking pool.
#pragma once

#include <functional>

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::vault_session {

// Started by a successful identity_unlock, never awaited.
using SyncActivation = std::function<void(const shell::AppHandle&)>;

// LAN sync's activation after an unlock. Replication is not built yet, so
// it does nothing but say so in the debug log.
void activate_sync_after_unlock(const shell::AppHandle& app);

// `start_sync_activation` replaces activate_sync_after_unlock (tests count it).
Status register_identity_commands(shell::CommandRegistry& registry,
                                  SyncActivation start_sync_activation = activate_sync_after_unlock);

}  // namespace kestro::vault_session
