// The governor: the vault session, the one process-wide record that decides
// whether features working on the user's private data may run. It lives in
// AppState for the whole run and is never stored: every start begins with no
// session.
//
// The identity commands are its only writers (open on unlock, set-PIN and
// PIN change; lock on identity_lock); every gated feature asks
// check_vault_access before it runs and returns the refusal as its own error.
//
// The record sits behind one mutex, held for one read or one change, never
// across a wait; any thread may call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace kestro::governor {

inline constexpr std::string_view kAuthRequired =
    "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.";
inline constexpr std::string_view kVaultLocked = "VAULT_LOCKED: The vault is locked. Call identity_unlock first.";

// Features allowed whatever the session's state.
inline constexpr std::string_view kFeatureChat = "chat";
inline constexpr std::string_view kFeatureWebSearch = "web_search";

struct VaultSession {
  bool unlocked = false;
};

// The shared record: no session at start.
struct SessionRecord {
  std::mutex mu;
  std::optional<VaultSession> session;
};

// Two handles of the one record: the vault lock's (which writes it) and the
// access check's (which reads it).
struct Governor {
  std::shared_ptr<SessionRecord> vault_lock;
  std::shared_ptr<SessionRecord> access_check;
};

// A new record with no session, shared by both handles.
Governor build_governor();

// Replaces whatever is there by a session with `unlocked` true.
void open_vault_session(const Governor& governor);
// Clears `unlocked` of a present session; nothing when there is none.
void lock_vault_session(const Governor& governor);

// Allowed, or kAuthRequired (no session) / kVaultLocked (session locked).
// "chat" and "web_search" are always allowed.
Status check_vault_access(const Governor& governor, std::string_view feature);

// The session as it is now (for status displays and tests).
std::optional<VaultSession> current_vault_session(const Governor& governor);

}  // namespace kestro::governor
