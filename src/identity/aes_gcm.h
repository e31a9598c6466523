// AES-256-GCM with a 12-byte nonce and no associated data, for everything
// the program seals under a key of its own: secret settings under the vault
// key, the vault key under a recovery code or an identity password. The
// sealed value is the ciphertext followed by the 16-byte tag. Any thread may
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace kestro::identity {

inline constexpr std::size_t kGcmKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Fails only when the cipher library does, with a short description.
Result<std::vector<std::uint8_t>> aes_gcm_seal(std::span<const std::uint8_t, kGcmKeyBytes> key,
                                               std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                               std::span<const std::uint8_t> plaintext);

// The plaintext; nothing when the tag does not verify or `sealed` is shorter
// than the tag.
std::optional<std::vector<std::uint8_t>> aes_gcm_open(std::span<const std::uint8_t, kGcmKeyBytes> key,
                                                      std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                      std::span<const std::uint8_t> sealed);

}  // namespace kestro::identity
