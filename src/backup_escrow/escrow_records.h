// The two JSON records of vault-key recovery: the escrow file that lies
// beside the database and travels in backups (the vault key wrapped under a
// key derived from the recovery code), and the payload the user interface
// holds between encrypt_for_escrow and decrypt_from_escrow (the vault key
// sealed under a key derived from the identity password). The readers check
// only the JSON form; versions, hex and lengths are the callers' to check.
// Pure; any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"

namespace kestro::backup_escrow {

struct BackupEscrow {
  std::uint8_t v = 1;       // format version
  std::string salt;         // hex of the 16-byte key-derivation salt
  std::string nonce;        // hex of the 12-byte AES-256-GCM nonce
  std::string wrapped_key;  // hex of the ciphertext and its 16-byte tag
  friend bool operator==(const BackupEscrow&, const BackupEscrow&) = default;
};

constexpr auto json_fields(json::Tag<BackupEscrow>) {
  using E = BackupEscrow;
  return json::record<E>("BackupEscrow", json::field("v", &E::v), json::field("salt", &E::salt),
                         json::field("nonce", &E::nonce), json::field("wrapped_key", &E::wrapped_key));
}

// The escrow file's bytes: one JSON value (white space around it), an object
// or an array of the four members. "v" takes whole numbers 0 to 255 only.
// Errors end with the line and column of the fault.
Result<BackupEscrow> deserialize_backup_escrow(std::string_view bytes);

// The escrow file's text: the members in order, two-space indentation.
std::string serialize_backup_escrow(const BackupEscrow& escrow);

struct EscrowPayload {
  std::string encrypted_vault_key;  // hex of the ciphertext and its 16-byte tag
  std::string nonce;                // hex of the 12-byte nonce
  // Hex of 16 random bytes of the key derivation; empty for a payload made
  // without one (the decryption then uses its fixed salt).
  std::string user_salt;
  friend bool operator==(const EscrowPayload&, const EscrowPayload&) = default;
};

constexpr auto json_fields(json::Tag<EscrowPayload>) {
  using P = EscrowPayload;
  return json::record<P>("EscrowPayload", json::field("encrypted_vault_key", &P::encrypted_vault_key),
                         json::field("nonce", &P::nonce), json::defaulted("user_salt", &P::user_salt));
}

// The parsed `payload` argument: an object ("user_salt" may be left out, but
// when present must be a string) or an array of two or three strings.
// Errors carry no position.
Result<EscrowPayload> deserialize_escrow_payload(const json::Value& payload);

}  // namespace kestro::backup_escrow
