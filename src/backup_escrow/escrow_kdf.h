// The key derivation shared by both escrows: Argon2id (version 0x13) with
// 19456 KiB of memory, 2 passes and one lane, giving 32 raw bytes. No secret
// key and no associated data. Blocking (about 19 MiB and two passes); any
// thread that may block may call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "base/result.h"

namespace kestro::backup_escrow {

inline constexpr std::size_t kEscrowKeyBytes = 32;

// A derived key, wiped when it goes out of scope.
class EscrowKey {
 public:
  EscrowKey() = default;
  EscrowKey(const EscrowKey&) = delete;
  EscrowKey& operator=(const EscrowKey&) = delete;
  EscrowKey(EscrowKey&& other) noexcept;
  EscrowKey& operator=(EscrowKey&&) = delete;
  ~EscrowKey();
  std::span<const std::uint8_t, kEscrowKeyBytes> bytes() const { return bytes_; }
  std::span<std::uint8_t, kEscrowKeyBytes> mutable_bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, kEscrowKeyBytes> bytes_{};
};

// A failure is the library's own description of it, without a code.
Result<EscrowKey> derive_argon2id_key(std::string_view password, std::span<const std::uint8_t> salt);

// The sealed value (ciphertext and tag) opened under `key` as text: nothing
// when the tag does not verify, a failure with the UTF-8 decoder's
// description when the plaintext is not UTF-8. The plaintext is wiped on
// every way out but the text returned.
Result<std::optional<std::string>> open_sealed_text(const EscrowKey& key, std::span<const std::uint8_t, 12> nonce,
                                                    std::span<const std::uint8_t> sealed);

// Overwrites `bytes` in a way the compiler keeps.
void wipe_bytes(std::span<std::uint8_t> bytes);
void wipe_text(std::string& text);

}  // namespace kestro::backup_escrow
