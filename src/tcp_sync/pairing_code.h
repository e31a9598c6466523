// The sync key's two outward forms and the keyed hash under it. A paired
// organisation shares one 32-byte sync key: people see it as a pairing code
// (64 upper-case hex digits in dashed groups of four), the local network sees
// only its organisation tag (the first half of an HMAC under the key), and
// the handshake proves possession with the same HMAC (compute_key_proof).
// The fixed labels are part of the wire format (docs/workstation-sync.md).
//
// Pure functions of their inputs; any thread. Only parse_pairing_code fails,
// always with kPairingCodeError, so a typed code never shows up in a message.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::tcp_sync {

inline constexpr std::size_t kSyncKeyLen = 32;
using SyncKey = std::array<std::uint8_t, kSyncKeyLen>;
using KeyProof = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

// The first input of every keyed hash, and the first 14 bytes of both
// channel-key derivation infos.
inline constexpr std::string_view kProtocolLabel = "kestro-sync-v1";
// What follows the protocol label when the organisation tag is made.
inline constexpr std::string_view kTagLabel = "org-tag1";

inline constexpr std::string_view kPairingCodeError =
    "A pairing code is 64 hexadecimal characters (dashes and spaces are ignored).";

ByteView as_bytes(std::string_view text);

// 79 characters: 16 groups of four upper-case digits joined by "-".
std::string format_pairing_code(const SyncKey& key);

// Any text whose characters are hex digits (either case), "-" and Unicode
// white space, with exactly 64 digits; ill-formed UTF-8 is refused.
Result<SyncKey> parse_pairing_code(std::string_view code);

// HMAC-SHA256 under the key of the protocol label followed by the parts,
// concatenated with nothing between them.
KeyProof compute_key_proof(const SyncKey& key, std::initializer_list<ByteView> parts);

// Whether `candidate` is that MAC: false for any length but 32, otherwise a
// constant-time comparison of all 32 bytes.
bool verify_key_proof(const SyncKey& key, std::initializer_list<ByteView> parts, ByteView candidate);

// 32 lower-case hex digits: the first 16 bytes of the proof of the tag label.
std::string derive_org_tag(const SyncKey& key);

}  // namespace kestro::tcp_sync
