/*
 * Seals the vault key under a key derived from the identity password, and opens it again. Sealing
 * draws a random user salt and nonce and joins the user salt to the installation salt from the
 * credential store; opening rebuilds the same 32-byte salt from the payload and the store. Both
 * directions must therefore build the salt in the same way, or existing payloads no longer open.
 */
#include "backup_escrow/identity_escrow.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "backup_escrow/escrow_kdf.h"
#include "base/hex.h"
#include "identity/aes_gcm.h"
#include "identity/credential_entries.h"
#include "identity/vault_key.h"

namespace kestro::backup_escrow {
namespace {

constexpr std::size_t kUserSaltBytes = 16;
// 21 characters, so 11 zero bytes follow in the 32-byte salt. Any change to this text would leave
// the older payloads unopenable.
constexpr std::string_view kLabelSalt = "vuvude-deposit-mix-v2";
constexpr std::string_view kOpenFailed = "AES-256-GCM decryption failed";
constexpr std::string_view kUserSaltInvalid = "ESCROW_SALT_INVALID: expected 16 bytes";

using MixedSalt = std::array<std::uint8_t, kUserSaltBytes + identity::kInstallationSaltBytes>;

// `user_salt` must be exactly kUserSaltBytes long: a longer one would be copied past its half of
// the array. The user half comes first, and that order is part of the payload format.
MixedSalt mixed_salt(std::span<const std::uint8_t> user_salt, const identity::InstallationSalt& installation) {
  MixedSalt salt{};
  std::copy(user_salt.begin(), user_salt.end(), salt.begin());
  std::copy(installation.begin(), installation.end(), salt.begin() + kUserSaltBytes);
  return salt;
}

// The older payloads' salt: the label, then zero bytes up to 32.
MixedSalt label_salt() {
  MixedSalt salt{};
  std::copy(kLabelSalt.begin(), kLabelSalt.end(), salt.begin());
  return salt;
}

std::span<const std::uint8_t> plain_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload's salt; the installation salt is taken before the user salt's
// length is checked, so a missing one is made even for a refused payload.
Result<MixedSalt> payload_salt(platform::CredentialStore& store, std::string_view user_salt_hex) {
  // The older form returns before the store is touched, so it opens even where the credential
  // store is locked.
  if (user_salt_hex.empty()) return label_salt();
  auto user_salt = decode_hex(user_salt_hex);
  if (!user_salt) return fail(fmt::format("ESCROW_SALT_DECODE: {}", user_salt.error().message));
  KESTRO_TRY(identity::InstallationSalt installation, identity::get_installation_salt(store));
  if (user_salt->size() != kUserSaltBytes) return fail(std::string(kUserSaltInvalid));
  return mixed_salt(*user_salt, installation);
}

}  // namespace

Result<EscrowPayload> encrypt_for_escrow(platform::CredentialStore& store, std::string_view vault_key,
                                         std::string_view identity_password) {
  std::array<std::uint8_t, kUserSaltBytes> user_salt{};
  identity::fill_os_random(user_salt);
  // Taken before the costly key derivation, so an unreadable store fails quickly.
  KESTRO_TRY(identity::InstallationSalt installation, identity::get_installation_salt(store));
  const MixedSalt salt = mixed_salt(user_salt, installation);
  KESTRO_TRY(EscrowKey key, derive_argon2id_key(identity_password, salt));
  std::array<std::uint8_t, identity::kGcmNonceBytes> nonce{};
  identity::fill_os_random(nonce);
  KESTRO_TRY(auto sealed, identity::aes_gcm_seal(key.bytes(), nonce, plain_bytes(vault_key)));
  // The payload carries only the user half of the salt; the installation half has to come from the
  // store again when it is opened.
  return EscrowPayload{.encrypted_vault_key = to_hex(sealed), .nonce = to_hex(nonce), .user_salt = to_hex(user_salt)};
}

Result<std::string> decrypt_from_escrow(platform::CredentialStore& store, const EscrowPayload& payload,
                                        std::string_view identity_password) {
  // The order of the steps decides which fault is reported. With both a bad salt and a bad nonce,
  // the salt's error wins, and a bad nonce is noticed only after the key derivation has run.
  KESTRO_TRY(MixedSalt salt, payload_salt(store, payload.user_salt));
  KESTRO_TRY(EscrowKey key, derive_argon2id_key(identity_password, salt));
  KESTRO_TRY(auto nonce, decode_hex(payload.nonce));
  // The fixed-size span below requires exactly this many bytes, so the length must be checked
  // before it is built.
  if (nonce.size() != identity::kGcmNonceBytes) return fail(std::string(kOpenFailed));
  KESTRO_TRY(auto sealed, decode_hex(payload.encrypted_vault_key));
  KESTRO_TRY(auto opened,
             open_sealed_text(key, std::span<const std::uint8_t, identity::kGcmNonceBytes>(nonce), sealed));
  // Reached when the sealed value does not open. Plaintext that opens but is not UTF-8 has already
  // returned above with the decoder's description.
  if (!opened) return fail(std::string(kOpenFailed));
  return std::move(*opened);
}

}  // namespace kestro::backup_escrow
