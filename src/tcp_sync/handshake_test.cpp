/*
 * Runs the two sides of the handshake against each other, or one side against silence, over
 * in-memory streams whose completions run on a two-worker runtime. The test thread blocks on
 * futures that Awaited fills from the completion callbacks. The deadline tests give the runtime a
 * manual clock as its scheduler, so time passes only when the test advances it. The remaining
 * tests call the message readers, the nonce decoder and the transcript builder directly with
 * tables of inputs and expected texts.
 */
#include "tcp_sync/handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "tcp_sync/memory_stream.h"

namespace kestro::tcp_sync {
namespace {

using namespace std::chrono_literals;

SyncKey filled_key(std::uint8_t byte) {
  SyncKey key{};
  key.fill(byte);
  return key;
}

PostFn runtime_post(Runtime& rt) {
  return [&rt](std::function<void()> fn) { rt.post(std::move(fn)); };
}

// A promise handed to an asynchronous call as its `done`.
template <class T>
struct Awaited {
  // Shared because std::function needs a copyable target and a promise can only be moved; it also
  // lets the callback outlive this object. It must stay declared before future, which is made from
  // it.
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  std::function<void(T)> done() {
    return [p = promise](T v) { p->set_value(std::move(v)); };
  }
};

TEST(Handshake, BothSidesEndWithMatchingChannelsAndThePeersProvenIds) {
  Runtime rt({.worker_threads = 2});
  auto [client_end, server_end] = make_memory_duplex(runtime_post(rt));
  Awaited<Result<SecureChannel>> client;
  Awaited<Result<SecureChannel>> server;
  server_handshake(server_end, filled_key(9), "server-node", server.done());
  client_handshake(client_end, filled_key(9), "client-node", std::string("server-node"), client.done());
  auto c = client.future.get();
  auto s = server.future.get();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(c->peer_node_id, "server-node");
  EXPECT_EQ(s->peer_node_id, "client-node");
  EXPECT_EQ(c->send_counter, 0u);
  EXPECT_EQ(s->receive_counter, 0u);
  // The first frame of each direction opens on the other side.
  const auto to_server = seal_frame(*c, as_bytes("to server"));
  const auto to_client = seal_frame(*s, as_bytes("to client"));
  ASSERT_TRUE(to_server && to_client);
  // Opening needs the key and the counter the other side sealed with, so swapped direction keys or
  // counters that do not both start at 0 would fail here.
  EXPECT_EQ(open_frame(*s, *to_server), Bytes(as_bytes("to server").begin(), as_bytes("to server").end()));
  EXPECT_EQ(open_frame(*c, *to_client), Bytes(as_bytes("to client").begin(), as_bytes("to client").end()));
}

TEST(Handshake, ASilentPeerTimesOutWhenTheManualClockPassesTheDeadline) {
  ManualClock clock;
  Runtime rt({.worker_threads = 2, .scheduler = &clock});
  for (const bool as_client : {false, true}) {
    SCOPED_TRACE(as_client ? "client" : "server");
    auto [ours, silent] = make_memory_duplex(runtime_post(rt));
    Awaited<Result<SecureChannel>> got;
    StreamPtr stream = ours;
    run_handshake_with_deadline(
        rt, stream, kHandshakeDeadline,
        [stream, as_client](HandshakeDone d) {
          if (as_client) return client_handshake(stream, filled_key(1), "me", std::nullopt, std::move(d));
          server_handshake(stream, filled_key(1), "me", std::move(d));
        },
        got.done());
    // With the 10 s deadline this stops at 9.999 s, where the handshake must still be pending; the
    // next millisecond reaches the deadline. The second round starts with the clock already 10 s
    // on, so its deadline counts from its own start.
    clock.advance(kHandshakeDeadline - 1ms);
    EXPECT_EQ(got.future.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    const auto result = got.future.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kHandshakeTimedOut);
    // The stream was closed: the silent side sees the end of it.
    Awaited<Result<std::size_t>> end;
    std::array<std::uint8_t, 256> buf{};
    silent->read_some(buf, end.done());
    auto n = end.future.get();
    // Buffered bytes are read before the end of the stream is reported, so the client round gets
    // its hello, while the server round, which wrote nothing, gets 0 at once.
    if (as_client) {
      ASSERT_TRUE(n.has_value());
      EXPECT_GT(*n, 0u);  // the ClientHello that nobody answered
    } else {
      EXPECT_EQ(n, std::size_t{0});
    }
  }
}

TEST(Handshake, AFinishedHandshakeLeavesNoDeadlineBehind) {
  ManualClock clock;
  Runtime rt({.worker_threads = 2, .scheduler = &clock});
  auto [client_end, server_end] = make_memory_duplex(runtime_post(rt));
  Awaited<Result<SecureChannel>> client;
  Awaited<Result<SecureChannel>> server;
  StreamPtr c = client_end;
  StreamPtr s = server_end;
  run_handshake_with_deadline(
      rt, s, kHandshakeDeadline, [s](HandshakeDone d) { server_handshake(s, filled_key(3), "srv", std::move(d)); },
      server.done());
  run_handshake_with_deadline(
      rt, c, kHandshakeDeadline,
      [c](HandshakeDone d) { client_handshake(c, filled_key(3), "cli", std::nullopt, std::move(d)); }, client.done());
  EXPECT_TRUE(client.future.get().has_value());
  EXPECT_TRUE(server.future.get().has_value());
  // Read as soon as both results are in, so each deadline timer has to be gone before its done
  // runs.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(HandshakeMessages, ReadersTakeEachListedKeyOnceWithItsType) {
  struct Case {
    const char* json;
    std::string error_start;  // "" when the ClientHello reads
  };
  const std::string nonce(64, 'a');
  // 4294967295 is the largest u32 and reads, one more is refused. Key order, a nested unknown
  // value and trailing space do not matter, and an array gives the fields by position. The nonce
  // here is just x: the reader checks that it is a string, and decode_handshake_nonce checks its
  // digits.
  const std::vector<Case> cases = {
      {R"({"v":1,"node":"n","nonce":"x"})", ""},
      {R"({"nonce":"x","extra":[1,{"a":2}],"node":"n","v":4294967295} )", ""},
      {R"({"v":-1,"node":"n","nonce":"x"})", "sync handshake: invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296,"node":"n","nonce":"x"})",
       "sync handshake: invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1.5,"node":"n","nonce":"x"})", "sync handshake: invalid type: floating point `1.5`, expected u32"},
      {R"({"v":"1","node":"n","nonce":"x"})", "sync handshake: invalid type: string \"1\", expected u32"},
      {R"({"v":1,"node":"n"})", "sync handshake: missing field `nonce`"},
      {R"({"v":1,"node":"n","node":"m","nonce":"x"})", "sync handshake: duplicate field `node`"},
      {R"({"v":1,"node":null,"nonce":"x"})", "sync handshake: invalid type: null, expected a string"},
      {R"({"v":1,"node":"n","nonce":"x"} {})", "sync handshake: trailing characters"},
      {R"([1,"n","x"])", ""},
      {"", "sync handshake: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto hello = read_client_hello(as_bytes(c.json));
    if (c.error_start.empty()) {
      ASSERT_TRUE(hello.has_value()) << hello.error().message;
      EXPECT_EQ(hello->node, "n");
    } else {
      ASSERT_FALSE(hello.has_value());
      EXPECT_EQ(hello.error().message.substr(0, c.error_start.size()), c.error_start) << hello.error().message;
    }
  }
  EXPECT_EQ(read_server_hello(as_bytes(R"({"node":"n","nonce":"x"})")).error().message.substr(0, 37),
            "sync handshake: missing field `proof`");
  EXPECT_EQ(read_client_proof(as_bytes(R"({"proof":"ab","v":7})"))->proof, "ab");
}

TEST(HandshakeMessages, NoncesAreSixtyFourHexDigitsOfEitherCase) {
  const std::string digits(64, 'c');
  struct Case {
    std::string text;
    std::string error;  // "" when it decodes
  };
  // An even count other than 64 decodes to the wrong number of bytes (62 digits make 31, 66 make
  // 33) and is a length error. An odd count cannot be split into bytes, so 63 digits are a bad
  // nonce, like a character that is not a hex digit.
  const std::vector<Case> cases = {
      {digits, ""},
      {std::string(64, 'C'), ""},
      {std::string(62, 'c'), std::string(kBadNonceLength)},
      {std::string(66, 'c'), std::string(kBadNonceLength)},
      {"", std::string(kBadNonceLength)},
      {std::string(63, 'c'), std::string(kBadNonce)},
      {digits.substr(0, 63) + "g", std::string(kBadNonce)},
      {digits.substr(0, 62) + " c", std::string(kBadNonce)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto nonce = decode_handshake_nonce(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(nonce.has_value());
      EXPECT_EQ((*nonce)[0], 0xcc);
    } else {
      ASSERT_FALSE(nonce.has_value());
      EXPECT_EQ(nonce.error().message, c.error);
    }
  }
}

TEST(HandshakeMessages, TheTranscriptHoldsBothNoncesAndBothLengthPrefixedNodeIds) {
  Nonce32 nc{};
  nc.fill(1);
  Nonce32 ns{};
  ns.fill(2);
  const Bytes t = build_handshake_transcript(nc, ns, "ab", "xyz");
  // The layout is 32 + 32 + 8 + 2 + 8 + 3 = 85 bytes; the fills 1 and 2 show which nonce comes
  // first.
  Bytes expected(32, 1);
  expected.insert(expected.end(), 32, 2);
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 3, 'x', 'y', 'z'});
  EXPECT_EQ(t, expected);
  // Moving a byte from one id to the other changes T.
  EXPECT_NE(build_handshake_transcript(nc, ns, "abx", "yz"), t);
}

}  // namespace
}  // namespace kestro::tcp_sync
