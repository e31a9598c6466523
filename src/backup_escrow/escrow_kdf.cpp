/*
 * Derives escrow keys with Argon2id and opens sealed text under them, wiping its own copies of
 * keys and plaintext as it goes. A key lives in an EscrowKey from derivation to destruction, and
 * the wipe helpers serve both that class and the opening of text.
 */
#include "backup_escrow/escrow_kdf.h"

#include <argon2.h>

#include "base/utf8.h"
#include "identity/aes_gcm.h"

#include <cstring>
#include <string>

namespace kestro::backup_escrow {
namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;

}  // namespace

// Moving an array copies its bytes, so the source has to be wiped or a second copy of the key
// would linger.
EscrowKey::EscrowKey(EscrowKey&& other) noexcept : bytes_(other.bytes_) { wipe_bytes(other.bytes_); }

EscrowKey::~EscrowKey() { wipe_bytes(bytes_); }

Result<EscrowKey> derive_argon2id_key(std::string_view password, std::span<const std::uint8_t> salt) {
  EscrowKey key;
  const int code = argon2id_hash_raw(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                     salt.size(), key.mutable_bytes().data(), kEscrowKeyBytes);
  if (code != ARGON2_OK) return fail(std::string(argon2_error_message(code)));
  return key;
}

Result<std::optional<std::string>> open_sealed_text(const EscrowKey& key, std::span<const std::uint8_t, 12> nonce,
                                                    std::span<const std::uint8_t> sealed) {
  auto plain = identity::aes_gcm_open(key.bytes(), nonce, sealed);
  // Every failure to open becomes an empty optional, leaving the wording to the caller.
  if (!plain) return std::optional<std::string>();
  std::string text(plain->begin(), plain->end());
  wipe_bytes(*plain);
  if (auto fault = utf8::fault_description(text)) {
    wipe_text(text);
    return fail(std::move(*fault));
  }
  return std::optional<std::string>(std::move(text));
}

void wipe_bytes(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void wipe_text(std::string& text) {
  // clear() only sets the length to zero and leaves the characters in the buffer, so the overwrite
  // has to come first.
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace kestro::backup_escrow
