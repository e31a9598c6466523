// The entries of service "kestro-ai" that identity owns besides the vault
// key: the installation salt and the two cloud session tokens. The entry
// names are those of platform::credential_entry, the one list every module
// uses.
//
// Every function is a blocking call into the credential store; any thread
// may call. Nothing here logs, and no token or salt appears in an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/credential_store.h"

namespace kestro::identity {

inline constexpr std::size_t kInstallationSaltBytes = 16;
using InstallationSalt = std::array<std::uint8_t, kInstallationSaltBytes>;

// The 16 salt bytes, made once per installation. A missing entry, or one
// that is not 32 hexadecimal characters, is replaced by a fresh salt. A store
// that fails otherwise is an error and nothing is written (the old salt may
// still be there); a fresh salt that cannot be stored is an error too, never
// a salt that the next call would not return.
Result<InstallationSalt> get_installation_salt(platform::CredentialStore& store);

// "refresh-token" when `is_refresh`, else "access-token". Every failure, a
// missing entry included, is the store's own text.
Result<std::string> read_session_token(platform::CredentialStore& store, bool is_refresh);
Status write_session_token(platform::CredentialStore& store, std::string_view token, bool is_refresh);
// Deletes "access-token", then "refresh-token"; every failure is ignored.
void delete_session_tokens(platform::CredentialStore& store);
// Deletes "refresh-token" alone; every failure is ignored.
void delete_refresh_token(platform::CredentialStore& store);

}  // namespace kestro::identity
