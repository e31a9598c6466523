// The vault key: the one secret that both keys the application database and
// seals secret settings. It lives in the credential store (entry `vault-key`
// of service "kestro-ai") as 64 lower-case hexadecimal characters encoding 32
// random bytes, and is made once, when it is truly missing.
//
// Two readers give it in the form each user needs: the text form is the
// database passphrase, the 32-byte form the sealing key. Neither logs, and
// neither ever hands the key to anything but its caller.
//
// Every function is a blocking call into the credential store; any thread
// may call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/credential_store.h"

namespace kestro::identity {

inline constexpr std::size_t kVaultKeyBytes = 32;
inline constexpr std::size_t kVaultKeyTextChars = 64;

using VaultKey = std::array<std::uint8_t, kVaultKeyBytes>;

// Fills `out` from the operating system's random source. A random source
// that fails is not something the program can work around: it stops.
void fill_os_random(std::span<std::uint8_t> out);

// 64 lower-case hexadecimal characters of 32 fresh random bytes.
std::string make_vault_key_text();

// Makes sure the store holds a vault key. A key of at least 64 characters is
// left as it is, whatever it holds. Only a missing entry, or a text too short
// to be a key, is replaced by a fresh key. A store that fails in any other
// way (no keyring, locked, a value that is not text) is reported and nothing
// is written: it may still hold the key that the database and the sealed
// settings are under. A failing write is reported too; callers that only
// need the outcome read the key afterwards.
platform::CredentialStatus ensure_vault_key(platform::CredentialStore& store);

// The stored text with the store's failure kind, for callers that must tell
// a missing key from an unavailable store. A text shorter than 64 characters
// counts as a missing entry.
platform::CredentialResult<std::string> read_vault_key_entry(platform::CredentialStore& store);

// The database passphrase: the stored text, taken whole, when it has at least
// 64 characters; nothing on every failure of the store.
std::optional<std::string> read_vault_key_text(platform::CredentialStore& store);

// The sealing key: the stored text decoded from hexadecimal (either case),
// its first 32 bytes; nothing when the store fails, the text has an odd
// length, a pair is not hexadecimal or fewer than 32 bytes result.
std::optional<VaultKey> read_vault_key(platform::CredentialStore& store);

// The text's length in Unicode characters (code points), as the key rules
// count it.
std::size_t utf8_char_count(std::string_view text);

}  // namespace kestro::identity
