// The vault key sealed under the user's identity password, for the front
// end to keep: the key derivation mixes a fresh user salt with this
// installation's salt, so a payload opens only here and only with the
// password. Payloads of the older form, without a user salt, use a fixed
// label salt and open anywhere. Blocking (a 19 MiB key derivation and the
// credential store); nothing here logs, stores the payload or touches the
// vault-key entry.
#pragma once

#include <string>
#include <string_view>

#include "backup_escrow/escrow_records.h"
#include "base/result.h"

namespace kestro::platform {
class CredentialStore;
}

namespace kestro::backup_escrow {

Result<EscrowPayload> encrypt_for_escrow(platform::CredentialStore& store, std::string_view vault_key,
                                         std::string_view identity_password);

// The vault key text. Only the two salt failures carry a code; every other
// failure is the bare description of the step that failed, and a wrong
// password, another installation and an altered payload read alike.
Result<std::string> decrypt_from_escrow(platform::CredentialStore& store, const EscrowPayload& payload,
                                        std::string_view identity_password);

}  // namespace kestro::backup_escrow
