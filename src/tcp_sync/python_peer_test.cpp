// The handshake and sealed frames against an independent peer: a Python
// program written from docs/workstation-sync.md alone, over loopback TCP.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/hex.h"
#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "tcp_sync/handshake.h"
#include "tcp_sync/tcp_stream.h"
#include "tcp_sync/tcp_stream_asio.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::tcp_sync {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const char kPython[] = "/usr/bin/python3";

SyncKey key_of(std::uint8_t byte) {
  SyncKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(byte + i);
  return key;
}
const SyncKey kOrgKey = key_of(0x10);
const SyncKey kOtherKey = key_of(0x80);

std::string key_hex(const SyncKey& key) { return to_hex(std::span<const std::uint8_t>(key)); }

// The payloads the peer sends and expects back, as the peer makes them.
Bytes peer_payload(int i) {
  // A unit is 8 bytes for a one-digit i and is repeated 1 + 5000 * i times: payload 0 has 8 bytes,
  // payload 1 has 40008 and payload 2 has 80008. The number in the unit tells a frame delivered in
  // the wrong order from the right one.
  const std::string unit = "frame " + std::to_string(i) + " ";
  Bytes out;
  for (int r = 0; r < 1 + 5000 * i; ++r) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// The peer program in a thread of its own, with its record of events.
class PythonPeer {
 public:
  PythonPeer(std::vector<std::string> args) {
    const auto script = testing::test_data_dir().parent_path() / "support" / "sync_peer.py";
    args.insert(args.begin(), script.string());
    args.push_back("--record");
    args.push_back(record_.string());
    // run_program returns when the program has ended, so it needs its own thread while the test
    // plays the other side. The thread writes run_, which is ready by now because the constructor
    // body starts after all members are made.
    thread_ = std::thread([this, args] { run_ = testing::run_program(kPython, args); });
  }
  ~PythonPeer() {
    // Destroying a joinable thread ends the process, and this one still writes run_ and uses files
    // under dir_, so it is joined before the members go.
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the program to exit; after the join run_ can be read without a race. Later calls
  // find the thread joined and return the same result.
  const testing::ProgramRun& finish() {
    if (thread_.joinable()) thread_.join();
    return run_;
  }
  // The handshake frames the peer received, and each connection's outcome.
  std::vector<std::string> record_lines() const {
    // Call this after finish(): while the program runs, the file may be missing or incomplete, and
    // a missing file reads as no lines.
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t frames_received() const {
    std::size_t n = 0;
    for (const auto& line : record_lines()) n += line.find("\"received\"") != std::string::npos;
    return n;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path record_ = dir_ / "record.jsonl";
  std::thread thread_;
  testing::ProgramRun run_;
};

// Sends each payload, then reads as many frames and checks they are the same.
void send_and_check_echoes(StreamPtr stream, std::shared_ptr<SecureChannel> channel, int count, int i,
                           std::function<void(Status)> done) {
  // One index covers both halves: with count 3, steps 0 to 2 send payloads 0 to 2, steps 3 to 5
  // read them back, and step 6 ends. Each step starts from the completion of the one before, so
  // frames are sealed and opened in counter order. With count 0 it succeeds at once.
  if (i < count) {
    const Bytes payload = peer_payload(i);
    return write_sealed_frame(stream, *channel, payload, [=](Status wrote) {
      if (!wrote) return done(wrote);
      send_and_check_echoes(stream, channel, count, i + 1, done);
    });
  }
  if (i == 2 * count) return done(ok());
  read_sealed_frame(stream, *channel, [=](Result<Bytes> frame) {
    if (!frame) return done(fail(frame.error()));
    if (*frame != peer_payload(i - count)) return done(fail("frame came back changed"));
    send_and_check_echoes(stream, channel, count, i + 1, done);
  });
}

// Sends back each of `count` frames it opens.
void echo_frames(StreamPtr stream, std::shared_ptr<SecureChannel> channel, int count,
                 std::function<void(Status)> done) {
  // Counts down one frame at a time: the next read starts after the echo of the last frame is
  // written, and the first failure ends the chain with its error.
  if (count == 0) return done(ok());
  read_sealed_frame(stream, *channel, [=](Result<Bytes> frame) {
    if (!frame) return done(fail(frame.error()));
    write_sealed_frame(stream, *channel, *frame, [=](Status wrote) {
      if (!wrote) return done(wrote);
      echo_frames(stream, channel, count - 1, done);
    });
  });
}

struct Outcome {
  Status result;          // the handshake's, then the frames'
  std::string peer_node;  // as proven
};

// Our side as client: connects to the peer's listener, runs the handshake
// under the deadline, then sends `frames` payloads and checks the echoes.
Outcome run_our_client(Runtime& rt, int port, const SyncKey& key, std::optional<std::string> expected, int frames) {
  // Shared by the nested callbacks, which std::function has to be able to copy. Each path through
  // them sets it once: failed connect, failed handshake, or the end of the exchange.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  connect_tcp_stream(rt, "127.0.0.1", static_cast<std::uint16_t>(port), [=, &rt](Result<StreamPtr> connected) {
    if (!connected) return promise->set_value({fail(connected.error()), ""});
    StreamPtr stream = *connected;
    run_handshake_with_deadline(
        rt, stream, kHandshakeDeadline,
        [=](HandshakeDone d) { client_handshake(stream, key, "cpp-client", expected, std::move(d)); },
        [=](Result<SecureChannel> channel) {
          if (!channel) {
            stream->close();
            return promise->set_value({fail(channel.error()), ""});
          }
          // The frame steps share one channel because its counters must advance across all of
          // them; a copy for each step would start again from the same counter.
          auto shared = std::make_shared<SecureChannel>(std::move(*channel));
          send_and_check_echoes(stream, shared, frames, 0, [=](Status exchanged) {
            // Closed before the result is published, so the peer sees the end of the stream before
            // the test goes on to wait for its exit.
            stream->close();
            promise->set_value({exchanged, shared->peer_node_id});
          });
        });
  });
  return future.get();
}

// Our side as server: accepts one connection, runs the handshake under the
// deadline, then echoes `frames` frames.
class OurServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens as soon
  // as it is built, so a peer started afterwards can connect even before the accept below is
  // served.
  OurServer(Runtime& rt, const SyncKey& key, int frames)
      : acceptor_(io_context(rt), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // The callbacks use this, so the object has to stay until outcome() has returned. It accepts a
    // single connection, so the tests make a new server for each.
    acceptor_.async_accept([this, &rt, key, frames](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return promise_.set_value({fail(ec.message()), ""});
      StreamPtr stream = make_tcp_stream(std::move(socket));
      run_handshake_with_deadline(
          rt, stream, kHandshakeDeadline,
          [=](HandshakeDone d) { server_handshake(stream, key, "cpp-server", std::move(d)); },
          [this, stream, frames](Result<SecureChannel> channel) {
            if (!channel) {
              stream->close();
              return promise_.set_value({fail(channel.error()), ""});
            }
            auto shared = std::make_shared<SecureChannel>(std::move(*channel));
            echo_frames(stream, shared, frames, [this, stream, shared](Status echoed) {
              stream->close();
              promise_.set_value({echoed, shared->peer_node_id});
            });
          });
    });
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  Outcome outcome() { return future_.get(); }

 private:
  std::promise<Outcome> promise_;
  std::future<Outcome> future_ = promise_.get_future();
  tcp::acceptor acceptor_;
};

// A listening socket the peer inherits.
struct InheritedListener {
  testing::LoopbackListener listener = testing::listen_on_loopback(4);
  // Clears the close-on-exec flag, so the descriptor stays open, under the same number, in the
  // program that args() tells about it. The socket listens before the program starts, so our
  // client can connect without waiting for the program to get ready.
  InheritedListener() { ::fcntl(listener.fd, F_SETFD, 0); }
  ~InheritedListener() { ::close(listener.fd); }
  std::vector<std::string> args() const { return {"--role", "server", "--listen-fd", std::to_string(listener.fd)}; }
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PythonPeerTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. The second check runs a one-line import,
  // since the interpreter can be there without the module.
  void SetUp() override {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "python3 is not installed";
    if (testing::run_program(kPython, {"-c", "import cryptography"}).exit_code != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed";
    }
  }
  Runtime rt_{{.worker_threads = 2}};
};

TEST_F(PythonPeerTest, OurClientAndThePeerServerShakeHandsAndExchangeThreeSealedFramesEachWay) {
  InheritedListener listener;
  PythonPeer peer(listener.args() + std::vector<std::string>{"--key", key_hex(kOrgKey), "--node", "py-server"});
  const Outcome ours = run_our_client(rt_, listener.listener.port(), kOrgKey, std::string("py-server"), 3);
  EXPECT_TRUE(ours.result.has_value()) << ours.result.error().message;
  EXPECT_EQ(ours.peer_node, "py-server");
  const auto& run = peer.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(PythonPeerTest, ThePeerClientAndOurServerShakeHandsAndExchangeThreeSealedFramesEachWay) {
  OurServer server(rt_, kOrgKey, 3);
  PythonPeer peer({"--role", "client", "--connect", std::to_string(server.port()), "--key", key_hex(kOrgKey), "--node",
                   "py-client", "--expect", "cpp-server"});
  const Outcome ours = server.outcome();
  EXPECT_TRUE(ours.result.has_value()) << ours.result.error().message;
  EXPECT_EQ(ours.peer_node, "py-client");
  const auto& run = peer.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(PythonPeerTest, OurClientRefusesAServerWithoutTheKeyOrNotTheExpectedNodeAndSendsNoProof) {
  struct Case {
    const char* name;
    SyncKey peer_key;
    std::optional<std::string> expected;
    std::string error;
  };
  // The first case expects no particular node, so the proof alone can fail; in the second the key
  // is right and the proven id B is what differs from the expected A.
  const std::vector<Case> cases = {
      {"other key", kOtherKey, std::nullopt, std::string(kPeerLacksKey)},
      {"other node", kOrgKey, std::string("A"), "sync handshake: expected node A, peer proved B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InheritedListener listener;
    PythonPeer peer(listener.args() + std::vector<std::string>{"--key", key_hex(c.peer_key), "--node", "B"});
    const Outcome ours = run_our_client(rt_, listener.listener.port(), kOrgKey, c.expected, 3);
    ASSERT_FALSE(ours.result.has_value());
    EXPECT_EQ(ours.result.error().message, c.error);
    // The peer has to exit before its record is read.
    peer.finish();
    // The peer got the ClientHello and then the end of the stream.
    EXPECT_EQ(peer.frames_received(), 1u);
    const auto lines = peer.record_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("early eof"), std::string::npos) << lines.back();
  }
}

TEST_F(PythonPeerTest, OurServerSeesTheEndOfTheStreamWhenTheClientLacksTheKey) {
  OurServer server(rt_, kOrgKey, 3);
  PythonPeer peer({"--role", "client", "--connect", std::to_string(server.port()), "--key", key_hex(kOtherKey)});
  const Outcome ours = server.outcome();
  ASSERT_FALSE(ours.result.has_value());
  // The peer checks the server's proof first and stops on it, as its error output below shows, so
  // the server is still waiting for the ClientProof when the stream ends.
  EXPECT_EQ(ours.result.error().message, "read frame len: early eof");
  const auto& run = peer.finish();
  EXPECT_NE(run.err.find("peer does not hold this org's sync key"), std::string::npos) << run.err;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST_F(PythonPeerTest, OurServerRefusesEachMalformedClientMessage) {
  const std::string hex64(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string error;  // "" when the handshake completes
    bool prefix_only = false;
  };
  // Versions 0 and 2 read as u32 and fail the version check, while -1 and 2^32 fail in the reader.
  // A 63-digit proof cannot be split into bytes and is a bad proof; 62 digits decode to 31 bytes,
  // which the verification refuses as a missing key. An echoed server proof fails because the role
  // part differs. The hello sizes are 92 + 4005 = 4097, one over the limit, and 92 + 4004 = 4096,
  // which fits.
  const std::vector<Case> cases = {
      {"v 0", {"--set", "v=0"}, "sync handshake: unsupported version 0"},
      {"v 2", {"--set", "v=2"}, "sync handshake: unsupported version 2"},
      {"v -1", {"--set", "v=-1"}, "sync handshake: invalid value: integer `-1`, expected u32", true},
      {"v 2^32", {"--set", "v=4294967296"}, "sync handshake: invalid value: integer `4294967296`, expected u32", true},
      {"v 1.5", {"--set", "v=1.5"}, "sync handshake: invalid type: floating point `1.5`, expected u32", true},
      {"v as text", {"--set", "v=\"1\""}, "sync handshake: invalid type: string \"1\", expected u32", true},
      {"no nonce", {"--set", "nonce=null"}, "sync handshake: invalid type: null, expected a string", true},
      {"nonce of 62 digits", {"--set", "nonce=" + quoted(hex64.substr(2))}, std::string(kBadNonceLength)},
      {"nonce of 66 digits", {"--set", "nonce=" + quoted(hex64 + "aa")}, std::string(kBadNonceLength)},
      {"nonce of 63 digits", {"--set", "nonce=" + quoted(hex64.substr(1))}, std::string(kBadNonce)},
      {"nonce with a g", {"--set", "nonce=" + quoted(hex64.substr(1) + "g")}, std::string(kBadNonce)},
      {"nonce in upper case", {"--upper-nonce"}, ""},
      {"extra keys", {"--set", "extra={\"x\":[1,2]}"}, ""},
      {"proof of 63 digits", {"--client-proof", quoted(hex64.substr(1))}, std::string(kBadProof)},
      {"proof of 62 digits", {"--client-proof", quoted(hex64.substr(2))}, std::string(kClientLacksKey)},
      {"server proof echoed", {"--echo-server-proof"}, std::string(kClientLacksKey)},
      // {"v":1,"node":"","nonce":"<64>"} is 92 bytes without the node id.
      {"hello of 4097 bytes", {"--node-length", "4005"}, "frame too large: 4097 bytes (max 4096)"},
      {"hello of 4096 bytes", {"--node-length", "4004"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 0 frames the echo ends at once, so the outcome is that of the handshake alone.
    OurServer server(rt_, kOrgKey, 0);
    PythonPeer peer(std::vector<std::string>{"--role", "client", "--connect", std::to_string(server.port()), "--key",
                                             key_hex(kOrgKey), "--frames", "0"} +
                    c.script);
    const Outcome ours = server.outcome();
    if (c.error.empty()) {
      EXPECT_TRUE(ours.result.has_value()) << ours.result.error().message;
    } else {
      ASSERT_FALSE(ours.result.has_value());
      const auto& message = ours.result.error().message;
      EXPECT_EQ(c.prefix_only ? message.substr(0, c.error.size()) : message, c.error) << message;
    }
    peer.finish();
  }
}

TEST_F(PythonPeerTest, OurClientRefusesEachMalformedOrReplayedServerHello) {
  const std::string hex64(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string error;
    int connections = 1;
  };
  // A 66-digit proof decodes to 33 bytes and counts as a missing key, while a 66-digit nonce is a
  // length error. The long hello is 161 + 3936 = 4097 bytes. In the replay case the second
  // connection brings a fresh client nonce, so a proof made for the first one no longer matches
  // the transcript.
  const std::vector<Case> cases = {
      {"proof of 63 digits", {"--set", "proof=" + quoted(hex64.substr(1))}, std::string(kBadProof)},
      {"proof of 62 digits", {"--set", "proof=" + quoted(hex64.substr(2))}, std::string(kPeerLacksKey)},
      {"proof of 66 digits", {"--set", "proof=" + quoted(hex64 + "aa")}, std::string(kPeerLacksKey)},
      {"nonce of 66 digits", {"--set", "nonce=" + quoted(hex64 + "aa")}, std::string(kBadNonceLength)},
      {"nonce with a g", {"--set", "nonce=" + quoted(hex64.substr(1) + "g")}, std::string(kBadNonce)},
      {"no proof", {"--set", "proof=7"}, "sync handshake: invalid type: integer `7`, expected a string"},
      // {"node":"","nonce":"<64>","proof":"<64>"} is 161 bytes without the id.
      {"hello of 4097 bytes", {"--node-length", "3936"}, "frame too large: 4097 bytes (max 4096)"},
      {"hello replayed from an earlier connection",
       {"--replay-hello", "--connections", "2"},
       std::string(kPeerLacksKey),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InheritedListener listener;
    PythonPeer peer(listener.args() + std::vector<std::string>{"--key", key_hex(kOrgKey), "--frames", "0"} + c.script);
    // Runs connections - 1 good handshakes first: none when connections is 1, and one for the
    // replay case, which gives the peer a hello to send again.
    for (int conn = 1; conn < c.connections; ++conn) {
      const Outcome first = run_our_client(rt_, listener.listener.port(), kOrgKey, std::nullopt, 0);
      ASSERT_TRUE(first.result.has_value()) << first.result.error().message;
    }
    const Outcome ours = run_our_client(rt_, listener.listener.port(), kOrgKey, std::nullopt, 0);
    ASSERT_FALSE(ours.result.has_value());
    // Compares the start for every case, because the reader's message for the wrong proof type may
    // go on after the expected text.
    EXPECT_EQ(ours.result.error().message.substr(0, c.error.size()), c.error) << ours.result.error().message;
    peer.finish();
  }
}

}  // namespace
}  // namespace kestro::tcp_sync
