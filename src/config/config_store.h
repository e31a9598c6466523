// The configuration store: the `config` table of text keys and text values,
// with secret values sealed under the vault key.
//
// A key that names a secret (is_secret_config_key, config_table.h) has its
// value stored as "ENC:" followed by the lower-case hexadecimal of a 12-byte
// random nonce, the AES-256-GCM ciphertext and the 16-byte tag, under
// the 32 bytes of the vault key (read anew for every seal and every open, so
// a restored or replaced key takes effect at once). No key, value or sealed
// text is ever logged; nothing here logs at all.
//
// Blocking: every function reads the credential store and the database
// (through the pool's blocking acquire). Commands call them on the blocking
// pool; any thread other than a runtime task thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "config/config_table.h"
#include "db/pool.h"
#include "platform/credential_store.h"

namespace kestro::config {

inline constexpr std::string_view kVaultLockedOpen =
    "VAULT_LOCKED: no vault key available — set a Master PIN in Settings → Security to unlock encrypted values";
inline constexpr std::string_view kVaultLockedSeal =
    "VAULT_LOCKED: no vault key available — set a Master PIN in Settings → Security to enable encrypted storage";

// The rows the master PIN owns: they change only through the PIN commands,
// which check the old PIN, so the generic commands neither read, write nor
// list them; config_get and config_set refuse them with "PIN_PROTECTED: ...".
inline constexpr std::string_view kMasterPinHashKey = "master_pin_hash";
inline constexpr std::string_view kMasterPinLengthKey = "master_pin_length";
bool is_pin_owned_config_key(std::string_view key);

// is_secret_config_key and is_sealed_value: config_table.h.

// Seals `plaintext` under the vault key; fails with kVaultLockedSeal when
// there is none.
Result<std::string> encrypt_config_value(platform::CredentialStore& store, std::string_view plaintext);
// Opens a sealed value; the checks run in a fixed order and the first that
// fails gives the error text ("NOT_ENCRYPTED", "DECRYPT_ERR: ...",
// kVaultLockedOpen).
Result<std::string> decrypt_config_value(platform::CredentialStore& store, std::string_view sealed);

// The setting `key`: nothing when the row is missing or its sealed value does
// not open; a database failure is returned. Only values of secret keys are
// opened: a plain setting reads back exactly as stored.
Result<std::optional<std::string>> read_config_value(const db::DbPool& pool, platform::CredentialStore& store,
                                                     std::string_view key);
// Stores `value` under `key`, sealed when the key names a secret; fails with
// kVaultLockedSeal (writing nothing) when a secret cannot be sealed.
Status write_config_value(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key,
                          std::string_view value);

// What the commands answer for a non-empty secret setting: they never hand a
// secret back (features read it through read_config_value).
inline constexpr std::string_view kMaskedSecretText = "********";

// The UI commands' work.
// A JSON string, or null for a missing key; a value that does not open fails
// with its text; a secret key's non-empty value is kMaskedSecretText.
Result<json::Value> config_get(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key);
// Every row but the PIN's, by key in byte order, masked as config_get
// masks; a value that does not open is null.
Result<json::Value> config_get_all(const db::DbPool& pool, platform::CredentialStore& store);
// Refuses the PIN's rows; otherwise write_config_value, answering true.
Result<json::Value> config_set(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key,
                               std::string_view value);

}  // namespace kestro::config
