// The sync handshake: before anything else on a sync connection, each side
// proves it holds the organisation's sync key without sending it, the proofs
// bind both node ids and both fresh nonces, and both sides derive one
// AES-256-GCM key per direction. Messages: ClientHello, ServerHello,
// ClientProof, each one compact JSON object in one plain frame of at most
// 4096 bytes. Wire format: docs/workstation-sync.md.
//
// The connecting side runs client_handshake, the accepting side
// server_handshake; callers run either under run_handshake_with_deadline
// (kHandshakeDeadline), which closes the stream when the time is up. On any
// failure the handshake sends nothing more and hands its text back; the
// caller closes the connection. No key, nonce, proof or derived key appears in
// an error text. Many handshakes may run at once; the key is only read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "tcp_sync/frames.h"
#include "tcp_sync/pairing_code.h"

namespace kestro {
class Runtime;
}

namespace kestro::tcp_sync {

inline constexpr std::size_t MAX_HANDSHAKE_FRAME_LEN = 4096;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr Duration kHandshakeDeadline = std::chrono::seconds(10);

// The role parts of the two proofs and the suffixes of the two direction
// infos (each info is kProtocolLabel followed by its suffix).
inline constexpr std::string_view kServerRolePart = "server";
inline constexpr std::string_view kClientRolePart = "client";
inline constexpr std::string_view kClientToServerSuffix = "c->s";
inline constexpr std::string_view kServerToClientSuffix = "s->c";

inline constexpr std::string_view kHandshakeTimedOut = "sync handshake timed out";
inline constexpr std::string_view kBadNonce = "sync handshake: bad nonce";
inline constexpr std::string_view kBadNonceLength = "sync handshake: bad nonce length";
inline constexpr std::string_view kBadProof = "sync handshake: bad proof";
inline constexpr std::string_view kPeerLacksKey = "sync handshake: peer does not hold this org's sync key";
inline constexpr std::string_view kClientLacksKey = "sync handshake: client does not hold this org's sync key";

// The three messages, written compactly with their keys in this order.
struct ClientHello {
  std::uint32_t v = 0;
  std::string node;
  std::string nonce;
};

struct ServerHello {
  std::string node;
  std::string nonce;
  std::string proof;
};

struct ClientProof {
  std::string proof;
};

// The strict readers of the three messages: one JSON object (white space
// may follow), each listed key exactly once with its type, others ignored.
// Errors are "sync handshake: " and the JSON reader's description.
Result<ClientHello> read_client_hello(ByteView frame);
Result<ServerHello> read_server_hello(ByteView frame);
Result<ClientProof> read_client_proof(ByteView frame);

using Nonce32 = std::array<std::uint8_t, 32>;

// Client nonce, server nonce, then each node id after its 8-byte big-endian
// length: client first.
Bytes build_handshake_transcript(const Nonce32& client_nonce, const Nonce32& server_nonce, std::string_view client_node,
                                 std::string_view server_node);

// 64 hex digits of either case; kBadNonce or kBadNonceLength otherwise.
Result<Nonce32> decode_handshake_nonce(std::string_view hex);

enum class Role { kClient, kServer };

// The two direction keys: HKDF-SHA256 with salt client nonce || server nonce,
// the sync key as input, and the info of each direction.
struct DirectionKeys {
  SessionKey client_to_server{};
  SessionKey server_to_client{};
  ~DirectionKeys();
};
DirectionKeys derive_direction_keys(const SyncKey& key, const Nonce32& client_nonce, const Nonce32& server_nonce);

// The channel of `role`: the client sends with the client-to-server key,
// the server with the other one; both counters start at 0.
SecureChannel derive_session_keys(const SyncKey& key, const Nonce32& client_nonce, const Nonce32& server_nonce,
                                  Role role, std::string peer_node_id);

using HandshakeDone = std::function<void(Result<SecureChannel>)>;

// The connecting side. With `expected_peer`, a server that proves another
// node id is refused before the client proof is sent.
void client_handshake(const StreamPtr& stream, const SyncKey& key, std::string own_node,
                      std::optional<std::string> expected_peer, HandshakeDone done);
// The accepting side: any node id that comes with a valid proof is accepted.
void server_handshake(const StreamPtr& stream, const SyncKey& key, std::string own_node, HandshakeDone done);

// Runs `handshake` (one of the two above, bound to `stream`) and hands its
// result to `done`, or, when `deadline` passes on the runtime's scheduler
// first, closes the stream and gives kHandshakeTimedOut. `done` runs once,
// on a task thread of `runtime` or inside the handshake's own completion.
void run_handshake_with_deadline(Runtime& runtime, const StreamPtr& stream, Duration deadline,
                                 std::function<void(HandshakeDone)> handshake, HandshakeDone done);

}  // namespace kestro::tcp_sync
