/*
 * Checks plain and sealed framing at its edges: size limits, streams that end or stall midway,
 * altered or reordered ciphertext, and the end of the nonce range. The plain tests put hand-made
 * bytes or short-writing streams under the real reader and writer and compare exact error texts.
 * The sealed tests derive a client and a server channel from fixed inputs and follow the counters
 * as frames pass between them. Since those counters are the nonces, the order of seal and open
 * calls within a test matters.
 */
#include "tcp_sync/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tcp_sync/handshake.h"
#include "tcp_sync/memory_stream.h"

namespace kestro::tcp_sync {
namespace {

// The memory duplex without a runtime completes before each call returns,
// so these tests read their results straight after the call.
template <class T>
struct Got {
  // Stays empty until the callback runs, which keeps "never completed" apart from "completed with
  // an error".
  std::optional<T> value;
  auto sink() {
    // The callback holds a pointer to this object, so the Got must stay in place until the
    // operation has finished.
    return [this](T v) { value.emplace(std::move(v)); };
  }
};

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A read that never completes becomes the error "pending" as well as a test failure, so callers
// can inspect the result without touching an empty optional.
Result<Bytes> read_frame(const StreamPtr& stream, std::size_t limit) {
  Got<Result<Bytes>> got;
  read_plain_frame(stream, limit, got.sink());
  EXPECT_TRUE(got.value.has_value()) << "the read did not complete";
  return got.value ? std::move(*got.value) : fail("pending");
}

Status write_frame(const StreamPtr& stream, Bytes body) {
  Got<Status> got;
  write_plain_frame(stream, std::move(body), got.sink());
  EXPECT_TRUE(got.value.has_value());
  return got.value ? *got.value : fail("pending");
}

// Bypasses write_plain_frame, so a test can send headers and truncated frames that the writer
// would not produce.
void write_raw(MemoryStream& stream, const Bytes& bytes) {
  stream.write_some(bytes, [](Result<std::size_t>) {});
}

// A global, because the hook is a plain function pointer and cannot capture a local vector.
std::vector<std::size_t> g_allocations;
void record_allocation(std::size_t size) { g_allocations.push_back(size); }

TEST(PlainFrame, AnnouncedLengthsAboveTheLimitAreRefusedBeforeAnyAllocation) {
  struct Case {
    Bytes header;
    std::size_t limit;
    std::string error;  // "" when the frame reads
  };
  // The header is big-endian: 04 00 00 01 is 67108865, one above the maximum, and 00 00 10 01 is
  // 4097, one above the handshake limit. The last case sits exactly on its limit and must read.
  const std::vector<Case> cases = {
      {{0xff, 0xff, 0xff, 0xff}, MAX_FRAME_LEN, "frame too large: 4294967295 bytes (max 67108864)"},
      {{0x04, 0x00, 0x00, 0x01}, MAX_FRAME_LEN, "frame too large: 67108865 bytes (max 67108864)"},
      {{0x00, 0x00, 0x10, 0x01}, MAX_HANDSHAKE_FRAME_LEN, "frame too large: 4097 bytes (max 4096)"},
      {{0x00, 0x00, 0x10, 0x00}, MAX_HANDSHAKE_FRAME_LEN, ""},
  };
  set_body_allocation_hook(record_allocation);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    g_allocations.clear();
    auto [ours, theirs] = make_memory_duplex();
    Bytes wire = c.header;
    // Only the accepted frame needs a body: 4 header bytes and the 4096 announced ones. The
    // refused cases send the header alone, because the refusal must not depend on body bytes
    // arriving.
    if (c.error.empty()) wire.resize(4 + 4096, 'x');
    write_raw(*theirs, wire);
    const auto got = read_frame(ours, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->size(), 4096u);
      EXPECT_EQ(g_allocations, std::vector<std::size_t>{4096});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_TRUE(g_allocations.empty());
    }
  }
  set_body_allocation_hook(nullptr);
}

TEST(PlainFrame, TheWriterTakesExactlyTheMaximumAndRefusesOneByteMoreWithNothingWritten) {
  auto [ours, theirs] = make_memory_duplex();
  ASSERT_TRUE(write_frame(ours, Bytes(MAX_FRAME_LEN, 7)).has_value());
  // The limit counts the body only, so the largest frame takes 4 bytes more than MAX_FRAME_LEN on
  // the wire.
  EXPECT_EQ(theirs->readable(), MAX_FRAME_LEN + 4);
  // Reading the frame back also drains the stream, so the zero readable bytes checked at the end
  // prove that the refused write did not even send its length.
  const auto back = read_frame(theirs, MAX_FRAME_LEN);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), MAX_FRAME_LEN);

  const auto refused = write_frame(ours, Bytes(MAX_FRAME_LEN + 1, 7));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "frame too large: 67108865 bytes");
  EXPECT_EQ(theirs->readable(), 0u);
}

TEST(PlainFrame, TheEndOfTheStreamIsAnEarlyEofOfTheLengthOrTheBody) {
  struct Case {
    const char* name;
    Bytes wire;  // then the writer closes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, "read frame len: early eof"},
      {"two bytes of the length", {0, 0}, "read frame len: early eof"},
      {"half the body", {0, 0, 0, 4, 'a', 'b'}, "read frame body: early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = make_memory_duplex();
    write_raw(*theirs, c.wire);
    // Closing is what turns the missing bytes into an end of stream, rather than data that might
    // still come.
    theirs->close();
    const auto got = read_frame(ours, MAX_FRAME_LEN);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
  // A whole frame, then the end: the frame reads, the next read is an early
  // eof of the length; an empty frame reads as an empty body.
  auto [ours, theirs] = make_memory_duplex();
  write_raw(*theirs, {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0});
  theirs->close();
  EXPECT_EQ(read_frame(ours, MAX_FRAME_LEN), text_bytes("hi"));
  EXPECT_EQ(read_frame(ours, MAX_FRAME_LEN), Bytes{});
  EXPECT_EQ(read_frame(ours, MAX_FRAME_LEN).error().message, "read frame len: early eof");
}

// Accepts `accept` bytes of each write, then nothing.
class StingyStream final : public ByteStream {
 public:
  // The allowance covers the whole stream, not a single write. With 6, the length uses 4, the body
  // gets 2 of its 4 bytes, and the next write takes 0.
  explicit StingyStream(std::size_t accept) : left_(accept) {}
  void read_some(std::span<std::uint8_t>, IoDone done) override { done(std::size_t{0}); }
  void write_some(std::span<const std::uint8_t> from, IoDone done) override {
    const std::size_t n = std::min(left_, from.size());
    left_ -= n;
    written += n;
    // Zero is delivered as a successful count, not an error, so the frame writer itself has to
    // recognise the lack of progress and report "write zero".
    done(n);
  }
  void close() override {}
  std::size_t written = 0;

 private:
  std::size_t left_;
};

TEST(PlainFrame, WritesThatStopOrFailNameThePartOfTheFrame) {
  struct Case {
    const char* name;
    std::size_t accepted;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"nothing taken", 0, "write frame len: write zero"},
                                         {"half the length", 2, "write frame len: write zero"},
                                         {"the length only", 4, "write frame body: write zero"},
                                         {"part of the body", 6, "write frame body: write zero"}}) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<StingyStream>(c.accepted);
    const auto got = write_frame(stream, text_bytes("body"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
  // Here the stream itself fails instead of taking zero bytes; its own error text must come
  // through behind the name of the frame part.
  auto [ours, theirs] = make_memory_duplex();
  theirs->close();
  EXPECT_EQ(write_frame(ours, text_bytes("x")).error().message, "write frame len: broken pipe");
}

struct ChannelPair {
  SecureChannel client;
  SecureChannel server;
};

// One handshake's outcome: the key and both nonces.
struct Agreed {
  SyncKey key{};
  Nonce32 client_nonce{};
  Nonce32 server_nonce{};
  Agreed() {
    // Fixed values make the derivation repeatable, so a test can derive the direction keys
    // separately and get the ones channel_pair used.
    key.fill(0x42);
    client_nonce.fill(1);
    server_nonce.fill(2);
  }
};

// Builds both ends without running a handshake. Each call starts again at counter 0 with the same
// keys, so frames from one pair would also open in another.
ChannelPair channel_pair() {
  const Agreed a;
  return {derive_session_keys(a.key, a.client_nonce, a.server_nonce, Role::kClient, "server-node"),
          derive_session_keys(a.key, a.client_nonce, a.server_nonce, Role::kServer, "client-node")};
}

// Sealing advances the channel's counter, so each call uses up one nonce even if the frame is
// never delivered.
Bytes seal(SecureChannel& channel, std::string_view text) {
  auto sealed = seal_frame(channel, as_bytes(text));
  EXPECT_TRUE(sealed.has_value());
  return sealed ? *sealed : Bytes{};
}

TEST(SealedFrame, AnyFlippedBitFailsAuthenticationAndLeavesTheCounterForTheIntactFrame) {
  auto [client, server] = channel_pair();
  const Bytes sealed = seal(client, "hello");
  ASSERT_EQ(sealed.size(), 5 + kGcmTagLen);
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes tampered = sealed;
    // Walks through ciphertext and tag alike: of the 21 bytes, 0 to 4 are ciphertext and 5 to 20
    // are tag. Bit 42, for example, is bit 2 of byte 5, the first tag byte.
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto opened = open_frame(server, tampered);
    ASSERT_FALSE(opened.has_value()) << "bit " << bit;
    ASSERT_EQ(opened.error().message, kFrameFailedAuthentication);
    // If a failed open moved the counter, the intact frame below would be tried under the wrong
    // nonce and fail too.
    ASSERT_EQ(server.receive_counter, 0u);
  }
  EXPECT_EQ(open_frame(server, sealed), text_bytes("hello"));
  EXPECT_EQ(server.receive_counter, 1u);
}

TEST(SealedFrame, FramesOpenOnlyOnceAndInOrder) {
  struct Case {
    const char* name;
    std::vector<int> deliveries;  // indices of the sealed frames, in arrival order
    std::vector<bool> opens;
  };
  // A frame opens only when its index equals the receive counter. In "swapped", frame 1 fails at
  // counter 0, frame 0 opens and moves it to 1, and then frame 1 opens. After a drop, frame 2
  // meets counter 1 and fails.
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2}, {true, true, true}},
      {"swapped", {1, 0, 1}, {false, true, true}},
      {"delivered twice", {0, 0, 1}, {true, false, true}},
      {"one dropped", {0, 2}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = channel_pair();
    // Braces evaluate their elements left to right, so the three frames are sealed under nonces 0,
    // 1 and 2.
    const std::vector<Bytes> sealed = {seal(client, "zero"), seal(client, "one"), seal(client, "two")};
    for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
      const std::uint64_t before = server.receive_counter;
      const auto opened = open_frame(server, sealed[c.deliveries[i]]);
      ASSERT_EQ(opened.has_value(), c.opens[i]) << "delivery " << i;
      EXPECT_EQ(server.receive_counter, before + (c.opens[i] ? 1 : 0));
      if (!opened) {
        EXPECT_EQ(opened.error().message, kFrameFailedAuthentication);
      }
    }
  }
}

TEST(SealedFrame, ShortBodiesAndTheWrongDirectionKeyFailAuthentication) {
  auto [client, server] = channel_pair();
  // Bodies of 0 and 15 bytes cannot hold a tag; 16 bytes are a tag over empty ciphertext, long
  // enough but not matching.
  for (const Bytes& body : {Bytes{}, Bytes(15, 0), Bytes(16, 0)}) {
    const auto opened = open_frame(server, body);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, kFrameFailedAuthentication);
  }
  EXPECT_EQ(server.receive_counter, 0u);

  // Both directions start at counter 0, so only the key tells them apart:
  // what the client seals opens under the server's receive key, never under
  // the server's send key.
  const Agreed a;
  const DirectionKeys keys = derive_direction_keys(a.key, a.client_nonce, a.server_nonce);
  EXPECT_NE(keys.client_to_server, keys.server_to_client);
  // The constructor takes the send key first, so this channel opens with server_to_client while
  // the client sealed with client_to_server.
  SecureChannel receives_with_send_key(keys.client_to_server, keys.server_to_client, "x");
  SecureChannel receives_with_receive_key(keys.server_to_client, keys.client_to_server, "x");
  const Bytes sealed = seal(client, "which key");
  EXPECT_EQ(open_frame(receives_with_send_key, sealed).error().message, kFrameFailedAuthentication);
  EXPECT_EQ(open_frame(receives_with_receive_key, sealed), text_bytes("which key"));
}

TEST(SealedFrame, TheLastCounterValueIsNeverUsed) {
  auto [client, server] = channel_pair();
  // Sets the counter directly, as it could not be reached by sealing. The refusal must leave it at
  // the maximum: wrapping to 0 would repeat nonces under the same key.
  client.send_counter = std::numeric_limits<std::uint64_t>::max();
  const auto refused = seal_frame(client, as_bytes("late"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kNonceExhausted);
  EXPECT_EQ(client.send_counter, std::numeric_limits<std::uint64_t>::max());

  // A frame sealed under the last usable nonce opens; the receiver's counter
  // then stands at the end, and it refuses everything after.
  client.send_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  server.receive_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(open_frame(server, seal(client, "last")), text_bytes("last"));
  // At its end the receiver answers with the authentication text, not with kNonceExhausted as the
  // sealing side does.
  EXPECT_EQ(open_frame(server, Bytes(20, 0)).error().message, kFrameFailedAuthentication);
}

TEST(SealedFrame, StreamsCarrySealedFramesBothWaysAndRefuseAnOversizedPlaintext) {
  auto [client, server] = channel_pair();
  auto [client_end, server_end] = make_memory_duplex();
  // One channel pair carries all three texts, so the counters end at 3. The empty text still
  // travels as a 16-byte body, the tag alone.
  for (const std::string& text : {std::string(), std::string("one"), std::string(100000, 'z')}) {
    Got<Status> wrote;
    write_sealed_frame(client_end, client, as_bytes(text), wrote.sink());
    ASSERT_TRUE(wrote.value && wrote.value->has_value());
    Got<Result<Bytes>> read;
    read_sealed_frame(server_end, server, read.sink());
    ASSERT_TRUE(read.value && read.value->has_value());
    EXPECT_EQ(**read.value, text_bytes(text));
  }
  EXPECT_EQ(client.send_counter, 3u);
  EXPECT_EQ(server.receive_counter, 3u);

  Got<Status> too_big;
  // One byte too many once sealed: 67108849 of plaintext and 16 of tag make 67108865.
  write_sealed_frame(client_end, client, Bytes(MAX_FRAME_LEN - kGcmTagLen + 1, 0), too_big.sink());
  ASSERT_TRUE(too_big.value && !too_big.value->has_value());
  EXPECT_EQ(too_big.value->error().message, "frame too large: 67108865 bytes");
  // The refused frame has already used nonce 3, although nothing reached the peer, whose counter
  // stays at 3. The two ends are now out of step, so the connection cannot go on after this error.
  EXPECT_EQ(client.send_counter, 4u);
  EXPECT_EQ(server_end->readable(), 0u);
}

}  // namespace
}  // namespace kestro::tcp_sync
