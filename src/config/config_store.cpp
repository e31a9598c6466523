/*
 * Reads and writes configuration rows, sealing the values of secret keys with AES-GCM under the
 * vault key from the credential store. A write goes from config_set through write_config_value and
 * encrypt_config_value to the row; a read goes from the row through open_stored and, for the UI
 * commands, on to shown_value, which masks secrets. config_get and config_set refuse the master
 * PIN's rows and config_get_all skips them. A secret that cannot be opened fails config_get, is
 * null in config_get_all, and looks like an absent row to read_config_value.
 */
#include "config/config_store.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "identity/aes_gcm.h"
#include "identity/vault_key.h"

namespace kestro::config {
namespace {

constexpr std::size_t kNonceBytes = identity::kGcmNonceBytes;
constexpr std::size_t kTagBytes = identity::kGcmTagBytes;

constexpr std::string_view kNotEncrypted = "NOT_ENCRYPTED";
constexpr std::string_view kHexFailed = "DECRYPT_ERR: hex decode failed: ";
constexpr std::string_view kBlobTooShort = "DECRYPT_ERR: blob too short";
constexpr std::string_view kAuthFailed = "DECRYPT_ERR: authentication failed — wrong key or corrupt data";
constexpr std::string_view kInvalidUtf8 = "DECRYPT_ERR: invalid UTF-8: ";
constexpr std::string_view kPinOwnedRefusal =
    "PIN_PROTECTED: {} belongs to the master PIN; only the PIN commands, which check the current PIN, read or "
    "change it";

using Bytes = std::vector<std::uint8_t>;

Result<Bytes> decode_hex_text(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return fail(fmt::format("{}{}", kHexFailed, bytes.error().message));
  return std::move(*bytes);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The nonce, then the ciphertext and its tag.
Result<Bytes> seal(const identity::VaultKey& key, std::string_view plaintext) {
  // A fresh random nonce for each value: AES-GCM loses its protection if a nonce repeats under the
  // same key. Sealing the same text twice therefore gives different stored values. The nonce is no
  // secret and travels in front of the ciphertext.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  identity::fill_os_random(nonce);
  KESTRO_TRY(Bytes sealed, identity::aes_gcm_seal(key, nonce, as_bytes(plaintext)));
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<Bytes> open_blob(const identity::VaultKey& key, const Bytes& blob) {
  // Anything shorter cannot hold a nonce and a tag, and first() below requires at least
  // kNonceBytes bytes.
  if (blob.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::span<const std::uint8_t> all(blob);
  return identity::aes_gcm_open(key, all.first<kNonceBytes>(), all.subspan(kNonceBytes));
}

// The stored value opened for reading. Only a secret key's value is ever
// sealed; a plain setting is returned as stored, also when the user's text
// happens to begin with "ENC:".
Result<std::string> open_stored(platform::CredentialStore& store, std::string_view key, std::string value) {
  // A secret key's value without the sealed prefix also comes back as stored, with no vault key
  // needed; shown_value still masks it for the UI commands.
  if (!is_secret_config_key(key) || !is_sealed_value(value)) return value;
  return decrypt_config_value(store, value);
}

// The value as a command answers it: a secret only as the mask.
json::Value shown_value(std::string_view key, std::string opened) {
  // An empty secret is shown as "", so the user interface can tell a cleared secret from a set one
  // without seeing either.
  if (is_secret_config_key(key) && !opened.empty()) return json::Value(std::string(kMaskedSecretText));
  return json::Value(std::move(opened));
}

}  // namespace

bool is_pin_owned_config_key(std::string_view key) { return key == kMasterPinHashKey || key == kMasterPinLengthKey; }

// Fails with one fixed text whatever kept the vault key from being read.
Result<std::string> encrypt_config_value(platform::CredentialStore& store, std::string_view plaintext) {
  auto key = identity::read_vault_key(store);
  if (!key) return fail(std::string(kVaultLockedSeal));
  KESTRO_TRY(Bytes sealed, seal(*key, plaintext));
  // The stored form is the prefix, then nonce, ciphertext and tag in hex: a 7-byte text gives 2 *
  // (kNonceBytes + 7 + kTagBytes) digits after the prefix.
  return std::string(kSealedPrefix) + json::to_hex(sealed);
}

// Undoes encrypt_config_value. The form of the value is checked before the vault key is read, so
// damaged hex or a blob shorter than the nonce is reported as such even while the vault is locked.
Result<std::string> decrypt_config_value(platform::CredentialStore& store, std::string_view sealed) {
  if (!is_sealed_value(sealed)) return fail(std::string(kNotEncrypted));
  KESTRO_TRY(Bytes blob, decode_hex_text(sealed.substr(kSealedPrefix.size())));
  if (blob.size() < kNonceBytes) return fail(std::string(kBlobTooShort));
  auto key = identity::read_vault_key(store);
  if (!key) return fail(std::string(kVaultLockedOpen));
  auto plain = open_blob(*key, blob);
  // Also the answer for a blob that has its nonce but is too short for a whole tag, since
  // open_blob gives nothing for it.
  if (!plain) return fail(std::string(kAuthFailed));
  // A correct tag proves only that the bytes are unchanged, not that they are text, so UTF-8 is
  // checked separately before they become a string.
  if (auto fault = utf8::fault_description(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))) return fail(fmt::format("{}{}", kInvalidUtf8, *fault));
  return std::string(plain->begin(), plain->end());
}

Result<std::optional<std::string>> select_value(const db::DbPool& pool, std::string_view key) {
  return read_config_row(pool, key);
}

Result<std::optional<std::string>> read_config_value(const db::DbPool& pool, platform::CredentialStore& store,
                                                     std::string_view key) {
  expect_may_block("the configuration store");
  KESTRO_TRY(auto value, select_value(pool, key));
  if (!value) return value;
  auto opened = open_stored(store, key, std::move(*value));
  // Drops the reason, so a caller cannot tell a locked vault from a missing row; a failing
  // database read is still passed on as an error.
  if (!opened) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*opened));
}

Status write_config_value(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key,
                          std::string_view value) {
  expect_may_block("the configuration store");
  std::string stored(value);
  if (is_secret_config_key(key)) {
    // A failed sealing returns before the row is touched, so a locked vault leaves the old value
    // in place and a secret is not stored in the clear.
    KESTRO_TRY(stored, encrypt_config_value(store, value));
  }
  return write_config_row(pool, key, stored);
}

Result<json::Value> config_get(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key) {
  expect_may_block("the configuration store");
  // The PIN's hash is no more readable here than through config_get_all.
  if (is_pin_owned_config_key(key)) return fail(fmt::format(fmt::runtime(kPinOwnedRefusal), key));
  KESTRO_TRY(auto value, select_value(pool, key));
  // No row is a JSON null, while a stored empty value is "".
  if (!value) return json::Value();
  KESTRO_TRY(std::string opened, open_stored(store, key, std::move(*value)));
  return shown_value(key, std::move(opened));
}

Result<json::Value> config_get_all(const db::DbPool& pool, platform::CredentialStore& store) {
  expect_may_block("the configuration store");
  KESTRO_TRY(std::vector<ConfigRow> rows, list_config_rows(pool));
  json::Object all;
  for (auto& [key, value] : rows) {
    if (is_pin_owned_config_key(key)) continue;
    // An error here stays with this one entry, which becomes null, so the plain settings remain
    // listed while the vault is locked.
    auto opened = open_stored(store, key, std::move(value));
    json::Value shown = opened ? shown_value(key, std::move(*opened)) : json::Value();
    // The key is moved only now, after the PIN check, open_stored and shown_value have all read
    // it.
    all[std::move(key)] = std::move(shown);
  }
  return json::Value(std::move(all));
}

Result<json::Value> config_set(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key,
                               std::string_view value) {
  expect_may_block("the configuration store");
  // Checked before anything is written, so the PIN's hash and length cannot be replaced through
  // this command.
  if (is_pin_owned_config_key(key)) return fail(fmt::format(fmt::runtime(kPinOwnedRefusal), key));
  KESTRO_TRY_STATUS(write_config_value(pool, store, key, value));
  return json::Value(true);
}

}  // namespace kestro::config
