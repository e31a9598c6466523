/*
 * Lets two nodes prove to each other that they hold the same sync key and turns that key into a
 * SecureChannel for the connection. The client sends its version, node id and nonce; the server
 * answers with its own id, nonce and proof; the client checks that proof and sends its own. Both
 * proofs cover one transcript of nonces and ids, which each end builds for itself. A shared
 * HandshakeState travels through the stream callbacks, and both success and failure leave through
 * its finish(). Session keys are derived only after the peer's proof has been verified.
 */
#include "tcp_sync/handshake.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/json/record.h"
#include "base/panic.h"
#include "base/runtime.h"
#include "peer_sync/sync_records.h"
#include "tcp_sync/deadline.h"

namespace kestro::tcp_sync {

// The quoted names are the keys on the wire: renaming a member is harmless, but changing a string
// breaks the exchange with peers that use the old one.
constexpr auto json_fields(json::Tag<ClientHello>) {
  using M = ClientHello;
  return json::record<M>(peer_sync::kClientHelloName, json::field("v", &M::v), json::field("node", &M::node),
                         json::field("nonce", &M::nonce));
}

constexpr auto json_fields(json::Tag<ServerHello>) {
  using M = ServerHello;
  return json::record<M>(peer_sync::kServerHelloName, json::field("node", &M::node), json::field("nonce", &M::nonce),
                         json::field("proof", &M::proof));
}

constexpr auto json_fields(json::Tag<ClientProof>) {
  return json::record<ClientProof>(peer_sync::kClientProofName, json::field("proof", &ClientProof::proof));
}

namespace {

// Views the frame's bytes as text without copying them, and prefixes parse errors so that the
// caller can tell they arose in the handshake.
template <class T>
Result<T> read_message(ByteView frame) {
  auto message = json::read<T>(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!message) return fail(fmt::format("sync handshake: {}", message.error().message));
  return message;
}

template <class T>
Bytes message_bytes(const T& message) {
  const std::string text = json::write(message);
  return Bytes(text.begin(), text.end());
}

Nonce32 fresh_nonce() {
  Nonce32 nonce{};
  // Carrying on with an unfilled nonce would be worse than stopping: the nonces are the only input
  // to the session keys that changes between connections, and frame counters restart at 0 each
  // time.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) panic("the system's random source failed");
  return nonce;
}

// Writes the length as 8 big-endian bytes before the name. Without it, the ids "ab" and "c" would
// give the same transcript as "a" and "bc".
void append_node(Bytes& out, std::string_view node) {
  const std::uint64_t len = node.size();
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), node.begin(), node.end());
}

ByteView bytes_of(std::string_view text) { return as_bytes(text); }

// Two overloads let one deleter type serve both the algorithm handle and its context.
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fills the whole of `out` from the sync key, with the nonces as salt and the protocol label plus
// suffix as info. A different suffix therefore gives a different key from the same inputs.
void hkdf_sha256(const SyncKey& key, const Bytes& salt, std::string_view suffix, SessionKey& out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) panic("HKDF is not available from the crypto library");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  std::string info(kProtocolLabel);
  info.append(suffix);
  // A mutable array because the parameter constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
  // The context is tested first, so a failed allocation never reaches the derivation. Panicking
  // means no caller continues with an unfilled key.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) panic("HKDF-SHA256 failed");
}

std::string proof_hex(const KeyProof& proof) { return to_hex(std::span<const std::uint8_t>(proof)); }

// What one handshake keeps between its steps; wiped when the last step is
// done with it.
struct HandshakeState {
  StreamPtr stream;
  SyncKey key{};
  std::string own_node;
  // Set only by the client. When empty, any node that proves the key is accepted.
  std::optional<std::string> expected_peer;
  HandshakeDone done;
  Nonce32 client_nonce{};
  Nonce32 server_nonce{};
  // Only a claim when it arrives on the server; it is handed to the channel after the proof over
  // the transcript containing it has passed.
  std::string peer_node;
  Bytes transcript;

  // Runs when the last callback holding the state is gone. OPENSSL_cleanse is used because a plain
  // memset just before destruction may be optimised away.
  ~HandshakeState() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(client_nonce.data(), client_nonce.size());
    OPENSSL_cleanse(server_nonce.data(), server_nonce.size());
  }
  // Call once per handshake, as the callback is moved out. That also frees whatever it captured
  // when this returns, even if a stream callback still holds the state.
  void finish(Result<SecureChannel> result) {
    auto d = std::move(done);
    d(std::move(result));
  }
  void build_transcript(std::string_view client_node, std::string_view server_node) {
    transcript = build_handshake_transcript(client_nonce, server_nonce, client_node, server_node);
  }
};

using StatePtr = std::shared_ptr<HandshakeState>;

// Copies the key and shares the stream, so the later steps do not depend on the caller's
// references.
StatePtr make_state(const StreamPtr& stream, const SyncKey& key, std::string own_node, HandshakeDone done) {
  auto state = std::make_shared<HandshakeState>();
  state->stream = stream;
  state->key = key;
  state->own_node = std::move(own_node);
  state->done = std::move(done);
  return state;
}

// Client steps 3 to 10, on the ServerHello's frame.
void client_on_server_hello(const StatePtr& state, const Bytes& frame) {
  auto hello = read_server_hello(frame);
  if (!hello) return state->finish(fail(std::move(hello).error()));
  auto nonce = decode_handshake_nonce(hello->nonce);
  if (!nonce) return state->finish(fail(std::move(nonce).error()));
  state->server_nonce = *nonce;
  // Client id first, server id second, as on the server. If the ids or nonces differ between the
  // two ends, the transcripts differ and the proof fails.
  state->build_transcript(state->own_node, hello->node);
  const auto proof = from_hex(hello->proof);
  if (!proof) return state->finish(fail(std::string(kBadProof)));
  // The role part separates the two proofs over the same transcript, so a server proof sent back
  // does not pass as a client proof.
  if (!verify_key_proof(state->key, {bytes_of(kServerRolePart), state->transcript}, *proof)) {
    return state->finish(fail(std::string(kPeerLacksKey)));
  }
  // Compared only after the proof, since until then the node id is merely what the peer says.
  if (state->expected_peer && *state->expected_peer != hello->node) {
    return state->finish(
        fail(fmt::format("sync handshake: expected node {}, peer proved {}", *state->expected_peer, hello->node)));
  }
  state->peer_node = std::move(hello->node);
  // Reached only once the server has proved the key, so a peer without it never receives a client
  // proof.
  const ClientProof reply{proof_hex(compute_key_proof(state->key, {bytes_of(kClientRolePart), state->transcript}))};
  write_plain_frame(state->stream, message_bytes(reply), [state](Status wrote) {
    if (!wrote) return state->finish(fail(std::move(wrote).error()));
    // The client finishes as soon as its proof is written and does not wait for a verdict; if the
    // server rejects it, the client notices only in later use of the stream.
    state->finish(derive_session_keys(state->key, state->client_nonce, state->server_nonce, Role::kClient,
                                      std::move(state->peer_node)));
  });
}

// Server steps 8 to 10, on the ClientProof's frame.
void server_on_client_proof(const StatePtr& state, const Bytes& frame) {
  auto message = read_client_proof(frame);
  if (!message) return state->finish(fail(std::move(message).error()));
  // Text that is not hex gives kBadProof, while a readable proof that does not match gives
  // kClientLacksKey.
  const auto proof = from_hex(message->proof);
  if (!proof) return state->finish(fail(std::string(kBadProof)));
  if (!verify_key_proof(state->key, {bytes_of(kClientRolePart), state->transcript}, *proof)) {
    return state->finish(fail(std::string(kClientLacksKey)));
  }
  state->finish(derive_session_keys(state->key, state->client_nonce, state->server_nonce, Role::kServer,
                                    std::move(state->peer_node)));
}

// Server steps 2 to 7, on the ClientHello's frame.
void server_on_client_hello(const StatePtr& state, const Bytes& frame) {
  auto hello = read_client_hello(frame);
  if (!hello) return state->finish(fail(std::move(hello).error()));
  // Checked before the nonce is decoded or any reply is made, so an unsupported client gets the
  // version error whatever else its hello holds.
  if (hello->v != kProtocolVersion)
    return state->finish(fail(fmt::format("sync handshake: unsupported version {}", hello->v)));
  auto nonce = decode_handshake_nonce(hello->nonce);
  if (!nonce) return state->finish(fail(std::move(nonce).error()));
  state->client_nonce = *nonce;
  // A new nonce for each connection means that a client proof made for an earlier one does not
  // verify here.
  state->server_nonce = fresh_nonce();
  // Must come before the move on the next statement, which empties hello->node.
  state->build_transcript(hello->node, state->own_node);
  state->peer_node = std::move(hello->node);
  const ServerHello reply{state->own_node, to_hex(std::span<const std::uint8_t>(state->server_nonce)),
                          proof_hex(compute_key_proof(state->key, {bytes_of(kServerRolePart), state->transcript}))};
  // The reply has to be fully written before the wait for the client's proof starts. Each callback
  // captures the state, which keeps it and the stream alive between the steps.
  write_plain_frame(state->stream, message_bytes(reply), [state](Status wrote) {
    if (!wrote) return state->finish(fail(std::move(wrote).error()));
    read_plain_frame(state->stream, MAX_HANDSHAKE_FRAME_LEN, [state](Result<Bytes> proof_frame) {
      if (!proof_frame) return state->finish(fail(std::move(proof_frame).error()));
      server_on_client_proof(state, *proof_frame);
    });
  });
}

}  // namespace

Result<ClientHello> read_client_hello(ByteView frame) { return read_message<ClientHello>(frame); }
Result<ServerHello> read_server_hello(ByteView frame) { return read_message<ServerHello>(frame); }
Result<ClientProof> read_client_proof(ByteView frame) { return read_message<ClientProof>(frame); }

Bytes build_handshake_transcript(const Nonce32& client_nonce, const Nonce32& server_nonce, std::string_view client_node,
                                 std::string_view server_node) {
  Bytes t;
  // 80 is two 32-byte nonces and two 8-byte lengths; the ids "a" and "bc" make 83 bytes in all.
  t.reserve(80 + client_node.size() + server_node.size());
  t.insert(t.end(), client_nonce.begin(), client_nonce.end());
  t.insert(t.end(), server_nonce.begin(), server_nonce.end());
  append_node(t, client_node);
  append_node(t, server_node);
  return t;
}

Result<Nonce32> decode_handshake_nonce(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes) return fail(std::string(kBadNonce));
  Nonce32 nonce{};
  // Guards the copy below, which would otherwise run past the array or leave part of it zero. A
  // nonce of 62 hex digits decodes to 31 bytes and is refused here.
  if (bytes->size() != nonce.size()) return fail(std::string(kBadNonceLength));
  std::copy(bytes->begin(), bytes->end(), nonce.begin());
  return nonce;
}

DirectionKeys::~DirectionKeys() {
  OPENSSL_cleanse(client_to_server.data(), client_to_server.size());
  OPENSSL_cleanse(server_to_client.data(), server_to_client.size());
}

DirectionKeys derive_direction_keys(const SyncKey& key, const Nonce32& client_nonce, const Nonce32& server_nonce) {
  // Both ends must join the nonces in this order, client first, or they derive different keys and
  // no frame opens.
  Bytes salt(client_nonce.begin(), client_nonce.end());
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  DirectionKeys keys;
  hkdf_sha256(key, salt, kClientToServerSuffix, keys.client_to_server);
  hkdf_sha256(key, salt, kServerToClientSuffix, keys.server_to_client);
  return keys;
}

SecureChannel derive_session_keys(const SyncKey& key, const Nonce32& client_nonce, const Nonce32& server_nonce,
                                  Role role, std::string peer_node_id) {
  const DirectionKeys keys = derive_direction_keys(key, client_nonce, server_nonce);
  // The constructor takes the send key, then the receive key, so the roles pass the same pair in
  // opposite order. Separate keys matter because both directions count nonces from 0.
  if (role == Role::kClient)
    return SecureChannel(keys.client_to_server, keys.server_to_client, std::move(peer_node_id));
  return SecureChannel(keys.server_to_client, keys.client_to_server, std::move(peer_node_id));
}

void client_handshake(const StreamPtr& stream, const SyncKey& key, std::string own_node,
                      std::optional<std::string> expected_peer, HandshakeDone done) {
  auto state = make_state(stream, key, std::move(own_node), std::move(done));
  state->expected_peer = std::move(expected_peer);
  // Kept in the state because the transcript and the session keys need it again after the server
  // has answered.
  state->client_nonce = fresh_nonce();
  const ClientHello hello{kProtocolVersion, state->own_node,
                          to_hex(std::span<const std::uint8_t>(state->client_nonce))};
  write_plain_frame(stream, message_bytes(hello), [state](Status wrote) {
    if (!wrote) return state->finish(fail(std::move(wrote).error()));
    // The small limit bounds what a peer that has proved nothing yet can make this end allocate.
    read_plain_frame(state->stream, MAX_HANDSHAKE_FRAME_LEN, [state](Result<Bytes> frame) {
      if (!frame) return state->finish(fail(std::move(frame).error()));
      client_on_server_hello(state, *frame);
    });
  });
}

// The server speaks second: it sends nothing until a readable hello with a supported version and a
// valid nonce has arrived.
void server_handshake(const StreamPtr& stream, const SyncKey& key, std::string own_node, HandshakeDone done) {
  auto state = make_state(stream, key, std::move(own_node), std::move(done));
  read_plain_frame(stream, MAX_HANDSHAKE_FRAME_LEN, [state](Result<Bytes> frame) {
    if (!frame) return state->finish(fail(std::move(frame).error()));
    server_on_client_hello(state, *frame);
  });
}

// The handshakes set no time limit of their own, so a silent peer would keep them waiting. Taking
// the handshake as a function of its callback lets one wrapper serve both roles.
void run_handshake_with_deadline(Runtime& runtime, const StreamPtr& stream, Duration deadline,
                                 std::function<void(HandshakeDone)> handshake, HandshakeDone done) {
  race_deadline<Result<SecureChannel>>(runtime, stream, deadline, kHandshakeTimedOut, std::move(handshake),
                                       std::move(done));
}

}  // namespace kestro::tcp_sync
