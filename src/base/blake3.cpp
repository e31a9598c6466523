/*
 * Passes bytes to the C library's hasher, kept in a State defined here so that users of the header
 * do not need blake3.h.
 */
#include "base/blake3.h"

#include <blake3.h>

#include <cstdint>
#include <span>

#include "base/hex.h"

namespace kestro {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }

// Defined here because unique_ptr needs the complete State to delete it.
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::string_view bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

std::string Blake3Hasher::hex_digest() const {
  std::uint8_t digest[BLAKE3_OUT_LEN];
  // Finalizing does not change the hasher, so feeding can go on afterwards.
  blake3_hasher_finalize(&state_->hasher, digest, sizeof(digest));
  return to_hex(std::span<const std::uint8_t>(digest, sizeof(digest)));
}

std::string blake3_hex(std::string_view data) {
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.hex_digest();
}

}  // namespace kestro
