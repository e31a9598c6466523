// Minisign signatures checked with OpenSSL (Ed25519, BLAKE2b-512): the
// public key the program trusts and the signature file that comes with each
// update package. Pure functions; any thread.
//
// A public key file is two lines, a comment and the base64 of "Ed", an
// 8-byte key id and the 32-byte key; the program carries the base64 of that
// whole file. A signature file is four lines: a comment, the base64 of the
// algorithm ("Ed": over the bytes themselves; "ED": over their BLAKE2b-512
// digest), the key id and the 64-byte signature, the trusted comment, and
// the base64 of the global signature over the signature and the trusted
// comment's text. The update manifest carries the base64 of that file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Strict base64 (standard alphabet, padding required): the bytes, or an error.
Result<std::string> decode_base64(std::string_view text);

// The key from the base64 of a public key file.
Result<MinisignKey> parse_minisign_public_key(std::string_view base64_key_file);

// Whether `signature` (the base64 of a signature file) was made over `bytes`
// by `key`, the trusted comment included; an error says why not.
Status verify_minisign(const MinisignKey& key, std::string_view signature, std::string_view bytes);

}  // namespace kestro::updater
