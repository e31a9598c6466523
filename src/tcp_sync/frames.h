// Length-prefixed frames on a sync connection, plain (the handshake) and
// sealed (everything after it), and the per-connection SecureChannel. Wire
// format: docs/workstation-sync.md.
//
// A plain frame is a 4-byte big-endian length and that many body bytes; the
// reader refuses a length above its limit before it allocates anything. A
// sealed frame's body is AES-256-GCM ciphertext and 16-byte tag under the
// direction's key, with the frame counter as nonce (never sent) and no
// associated data. The counters only grow; any frame error ends the
// connection, nothing resynchronises.
//
// Threads: a SecureChannel belongs to one connection and is used by one task
// at a time (seal and open advance its counters). The I/O functions call
// `done` exactly once; the stream and the channel must outlive the call.
// Errors are the texts below, returned to the caller; nothing is written to
// the peer on failure and nothing is logged here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tcp_sync/stream.h"

namespace kestro::tcp_sync {

inline constexpr std::size_t MAX_FRAME_LEN = 64u << 20;
inline constexpr std::size_t kGcmTagLen = 16;

inline constexpr std::string_view kEarlyEof = "early eof";
inline constexpr std::string_view kWriteZero = "write zero";
inline constexpr std::string_view kNonceExhausted = "sync channel nonce exhausted";
inline constexpr std::string_view kEncryptFailed = "sync: encrypt failed";
inline constexpr std::string_view kFrameFailedAuthentication = "sync: frame failed authentication";

using FrameDone = std::function<void(Result<Bytes>)>;
using WriteDone = std::function<void(Status)>;

// Reads one frame whose body is at most `limit` bytes.
void read_plain_frame(const StreamPtr& stream, std::size_t limit, FrameDone done);
// Writes the length, then the body (no flush); bodies above MAX_FRAME_LEN are
// refused before anything is written.
void write_plain_frame(const StreamPtr& stream, Bytes body, WriteDone done);

// Called with the size of every frame body buffer just before the reader
// allocates it, so a test can see that an over-long announcement allocates
// nothing. Null (the default) calls nothing.
using BodyAllocationHook = void (*)(std::size_t);
void set_body_allocation_hook(BodyAllocationHook hook);

using SessionKey = std::array<std::uint8_t, 32>;

// One connection's sealing state, made by the handshake. The cipher contexts
// hold the two direction keys and wipe them when the channel goes.
struct SecureChannel {
  SecureChannel(const SessionKey& send_key, const SessionKey& receive_key, std::string peer);
  ~SecureChannel();
  SecureChannel(SecureChannel&&) noexcept;
  SecureChannel& operator=(SecureChannel&&) noexcept;
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  struct Ciphers;
  std::unique_ptr<Ciphers> ciphers;
  // Frames sealed and opened so far: the nonces of the next frames. Only
  // seal_frame and open_frame change them.
  std::uint64_t send_counter = 0;
  std::uint64_t receive_counter = 0;
  // The node id the peer proved in the handshake.
  std::string peer_node_id;
};

Result<Bytes> seal_frame(SecureChannel& channel, ByteView plaintext);
// On any failure the receive counter stays where it was.
Result<Bytes> open_frame(SecureChannel& channel, ByteView body);

void read_sealed_frame(const StreamPtr& stream, SecureChannel& channel, FrameDone done);
void write_sealed_frame(const StreamPtr& stream, SecureChannel& channel, ByteView plaintext, WriteDone done);

}  // namespace kestro::tcp_sync
