/*
 * Sends and receives length-prefixed frames over an asynchronous stream, plain or sealed with
 * AES-256-GCM. A frame is a 4-byte big-endian length and then the body; a sealed body is the
 * ciphertext followed by its tag. Sealing happens before the length is written and opening after
 * the whole body is read, so the tag counts towards the length and the frame limit. Each direction
 * of a channel has its own cipher context and counter, and the counter is not sent: both ends must
 * handle frames in the same order, or authentication fails.
 */
#include "tcp_sync/frames.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"

namespace kestro::tcp_sync {
namespace {

std::atomic<BodyAllocationHook> g_body_allocation_hook{nullptr};

// Reads exactly buf.size() bytes, repeating partial reads; the end of the
// stream before that is kEarlyEof. `keep` holds the buffer's owner alive.
void read_exact(const StreamPtr& stream, std::span<std::uint8_t> buf, std::shared_ptr<void> keep, WriteDone done) {
  // Ends the recursion, and lets a frame with an empty body finish without touching the stream.
  if (buf.empty()) return done(ok());
  stream->read_some(buf, [stream, buf, keep = std::move(keep), done = std::move(done)](Result<std::size_t> n) mutable {
    if (!n) return done(fail(std::move(n).error()));
    if (*n == 0) return done(fail(std::string(kEarlyEof)));
    // Goes on behind the bytes already read: after 3 of the 4 length bytes, the next read asks for
    // 1.
    read_exact(stream, buf.subspan(*n), std::move(keep), std::move(done));
  });
}

// Writes all of `buf`, repeating partial writes; a write that takes nothing
// is kWriteZero.
void write_all(const StreamPtr& stream, std::span<const std::uint8_t> buf, std::shared_ptr<void> keep, WriteDone done) {
  if (buf.empty()) return done(ok());
  stream->write_some(buf, [stream, buf, keep = std::move(keep), done = std::move(done)](Result<std::size_t> n) mutable {
    if (!n) return done(fail(std::move(n).error()));
    if (*n == 0) return done(fail(std::string(kWriteZero)));
    write_all(stream, buf.subspan(*n), std::move(keep), std::move(done));
  });
}

Error prefixed(std::string_view prefix, const Error& error) {
  return Error(fmt::format("{}: {}", prefix, error.message));
}

// Shared by the callbacks of one frame, so the memory the stream reads into or writes from lives
// until the last of them is gone.
struct FrameBuffers {
  std::array<std::uint8_t, 4> length{};
  Bytes body;
};

}  // namespace

void set_body_allocation_hook(BodyAllocationHook hook) { g_body_allocation_hook.store(hook); }

void read_plain_frame(const StreamPtr& stream, std::size_t limit, FrameDone done) {
  auto buffers = std::make_shared<FrameBuffers>();
  read_exact(stream, buffers->length, buffers, [stream, limit, buffers, done = std::move(done)](Status got) mutable {
    if (!got) return done(fail(prefixed("read frame len", got.error())));
    const auto& b = buffers->length;
    // The widening comes before the shifts so that a byte of 128 or more does not shift into an
    // int's sign bit. Bytes 00 01 00 02 give 65538.
    const std::uint32_t n =
        (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    // Tested before the body is allocated, so the length a peer claims cannot make this side
    // reserve more than limit bytes.
    if (n > limit) return done(fail(fmt::format("frame too large: {} bytes (max {})", n, limit)));
    if (const auto hook = g_body_allocation_hook.load()) hook(n);
    // The body gets its full size before the read starts, since the span handed to the stream
    // would dangle if the storage moved later.
    buffers->body.assign(n, 0);
    read_exact(stream, buffers->body, buffers, [buffers, done = std::move(done)](Status body) {
      if (!body) return done(fail(prefixed("read frame body", body.error())));
      done(std::move(buffers->body));
    });
  });
}

void write_plain_frame(const StreamPtr& stream, Bytes body, WriteDone done) {
  if (body.size() > MAX_FRAME_LEN) return done(fail(fmt::format("frame too large: {} bytes", body.size())));
  auto buffers = std::make_shared<FrameBuffers>();
  const auto n = static_cast<std::uint32_t>(body.size());
  buffers->length = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  buffers->body = std::move(body);
  // The body is written from the length's callback, so it cannot reach the stream before the whole
  // length has.
  write_all(stream, buffers->length, buffers, [stream, buffers, done = std::move(done)](Status len) mutable {
    if (!len) return done(fail(prefixed("write frame len", len.error())));
    write_all(stream, buffers->body, buffers, [done = std::move(done)](Status wrote) {
      if (!wrote) return done(fail(prefixed("write frame body", wrote.error())));
      done(ok());
    });
  });
}

// ---------------------------------------------------------------------------
// Sealing.

struct SecureChannel::Ciphers {
  EVP_CIPHER_CTX* send = nullptr;
  EVP_CIPHER_CTX* receive = nullptr;
  ~Ciphers() {
    // Freeing a context wipes its key schedule.
    EVP_CIPHER_CTX_free(send);
    EVP_CIPHER_CTX_free(receive);
  }
};

namespace {

EVP_CIPHER_CTX* keyed_context(const SessionKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Only cipher, key and direction are set here; seal_frame and open_frame give the nonce per
  // frame and keep the key already loaded.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    panic("AES-256-GCM is not available from the crypto library");
  }
  return ctx;
}

using Nonce = std::array<std::uint8_t, 12>;

// Four zero bytes, then the counter big-endian.
Nonce frame_nonce(std::uint64_t counter) {
  Nonce nonce{};
  // Counter 258 puts 2 in byte 11 and 1 in byte 10.
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// EVP takes int lengths; long inputs go through in pieces.
constexpr std::size_t kCipherPiece = 1u << 30;

bool cipher_update(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  for (std::size_t at = 0; at < in.size(); at += kCipherPiece) {
    const int piece = static_cast<int>(std::min(kCipherPiece, in.size() - at));
    int len = 0;
    // GCM gives as many bytes as it takes, so the output offset stays in step with the input.
    if (EVP_CipherUpdate(ctx, out + at, &len, in.data() + at, piece) != 1 || len != piece) return false;
  }
  return true;
}

}  // namespace

SecureChannel::SecureChannel(const SessionKey& send_key, const SessionKey& receive_key, std::string peer)
    : ciphers(std::make_unique<Ciphers>()), peer_node_id(std::move(peer)) {
  ciphers->send = keyed_context(send_key, true);
  ciphers->receive = keyed_context(receive_key, false);
}
// Defined here, where Ciphers is a complete type, as the unique_ptr needs in order to delete it.
SecureChannel::~SecureChannel() = default;
SecureChannel::SecureChannel(SecureChannel&&) noexcept = default;
SecureChannel& SecureChannel::operator=(SecureChannel&&) noexcept = default;

Result<Bytes> seal_frame(SecureChannel& channel, ByteView plaintext) {
  if (channel.send_counter == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kNonceExhausted));
  // The counter moves on before encryption, even if that then fails, so that no nonce is used
  // twice under one key, which would break GCM.
  const Nonce nonce = frame_nonce(channel.send_counter++);
  EVP_CIPHER_CTX* ctx = channel.ciphers->send;
  Bytes out(plaintext.size() + kGcmTagLen);
  std::array<std::uint8_t, kGcmTagLen> final_out{};  // GCM's final step writes nothing
  int final_len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      !cipher_update(ctx, plaintext, out.data()) || EVP_CipherFinal_ex(ctx, final_out.data(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), out.data() + plaintext.size()) !=
          1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(std::string(kEncryptFailed));
  }
  return out;
}

Result<Bytes> open_frame(SecureChannel& channel, ByteView body) {
  if (body.size() < kGcmTagLen) return fail(std::string(kFrameFailedAuthentication));
  const Nonce nonce = frame_nonce(channel.receive_counter);
  EVP_CIPHER_CTX* ctx = channel.ciphers->receive;
  const std::size_t text_len = body.size() - kGcmTagLen;
  Bytes tag(body.begin() + static_cast<std::ptrdiff_t>(text_len), body.end());
  Bytes out(text_len);
  std::array<std::uint8_t, kGcmTagLen> final_out{};
  int final_len = 0;
  // The tag is given before the final step, which checks it; until then out holds unproved
  // plaintext, wiped on failure.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      !cipher_update(ctx, body.first(text_len), out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen), tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx, final_out.data(), &final_len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(std::string(kFrameFailedAuthentication));
  }
  if (channel.receive_counter == std::numeric_limits<std::uint64_t>::max()) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(std::string(kNonceExhausted));
  }
  // Advances only for an authentic frame, so a rejected one leaves the expected nonce where it
  // was.
  ++channel.receive_counter;
  return out;
}

// The channel is held by reference until the read ends, so it must outlive the operation and not
// be moved away meanwhile.
void read_sealed_frame(const StreamPtr& stream, SecureChannel& channel, FrameDone done) {
  read_plain_frame(stream, MAX_FRAME_LEN, [&channel, done = std::move(done)](Result<Bytes> body) {
    if (!body) return done(fail(std::move(body).error()));
    done(open_frame(channel, *body));
  });
}

void write_sealed_frame(const StreamPtr& stream, SecureChannel& channel, ByteView plaintext, WriteDone done) {
  // Sealed before the call returns, so neither plaintext nor channel has to outlive it while the
  // write is pending.
  auto sealed = seal_frame(channel, plaintext);
  if (!sealed) return done(fail(std::move(sealed).error()));
  write_plain_frame(stream, std::move(*sealed), std::move(done));
}

}  // namespace kestro::tcp_sync
