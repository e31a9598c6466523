// The sync listener and the service of a connection, in process on loopback:
// the independent Python peer as the client, a real encrypted database with
// cr-sqlite loaded, and the runtime's timers on a manual clock.
#include "tcp_sync/sync_service.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "crsql/change_row.h"
#include "crsql/change_tracking.h"
#include "db/open_db.h"
#include "peer_sync/sync_request.h"
#include "tcp_sync/handshake.h"
#include "tcp_sync/memory_stream.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::tcp_sync {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::eventually;

SyncKey service_key(std::uint8_t byte) {
  SyncKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(byte + 3 * i);
  return key;
}
const SyncKey kServiceKey = service_key(0x21);
const SyncKey kStrangerKey = service_key(0x90);

std::string crsqlite_path() { return (testing::build_bin_dir() / "resources" / "crsqlite.so").string(); }

std::shared_ptr<db::DbPool> tracked_pool(const fs::path& path) {
  auto pool = testing::migrated_test_pool(path, [](db::DbPoolOptions& options) {
    options.after_connect = [](db::Connection& c) { return db::load_crsqlite_on_connect(crsqlite_path(), c); };
    options.before_close = db::finalize_crsqlite;
  });
  if (pool) crsql::mark_replicated_tables(*pool);
  return pool;
}

// The first `n` changes of a database that holds one replicated row.
json::Array changes_from_another_node(const fs::path& path, std::size_t n) {
  auto pool = tracked_pool(path);
  EXPECT_TRUE(pool);
  EXPECT_TRUE(pool->execute_batch(
      "INSERT INTO vault_documents (source, external_id, title, content, indexed_at, updated_at) VALUES "
      "('connector:nas', 'f-1', 'Plan', 'first draft', '2024-01-01 10:00:00', '2024-01-01 10:00:00')"));
  auto connection = pool->acquire();
  EXPECT_TRUE(connection);
  auto rows = (*connection)
                  ->query(
                      "SELECT \"table\", pk, cid, val, col_version, db_version, site_id, cl, seq FROM crsql_changes "
                      "ORDER BY db_version, seq");
  EXPECT_TRUE(rows);
  json::Array out;
  for (const auto& row : *rows) {
    if (out.size() < n) out.push_back(crsql::crsql_change_from_row(row));
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

int unused_port() {
  auto probe = testing::listen_on_loopback(1);
  const int port = probe.port();
  ::close(probe.fd);
  return port;
}

// A manual clock that also remembers the delay of every timer set on it, so
// a test knows which step a connection has reached before it moves time.
class WatchedClock final : public Scheduler {
 public:
  TimerId call_after(Duration delay, std::function<void()> fn) override {
    const TimerId id = manual_.call_after(delay, std::move(fn));
    std::lock_guard lock(mu_);
    delays_.push_back(delay);
    return id;
  }
  bool cancel(TimerId id) override { return manual_.cancel(id); }
  const Clock& clock() const override { return manual_; }
  void advance(Duration d) { manual_.advance(d); }
  std::size_t set_with(Duration delay) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(delays_.begin(), delays_.end(), delay));
  }
  std::vector<Duration> delays() const {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> delays_;
  ManualClock manual_;
};

std::vector<json::Value> record_of(const fs::path& file) {
  std::vector<json::Value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line);
    EXPECT_TRUE(value) << line;
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<std::string> replies_in(const std::vector<json::Value>& record) {
  std::vector<std::string> out;
  for (const auto& event : record) {
    if (const auto* reply = event.find("reply")) out.push_back(std::string(reply->as_str().value_or("")));
  }
  return out;
}

// One listener on a fresh port over a fresh database, and a way to run the
// Python peer against it as the client.
class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(crsqlite_path())) << "run scripts/setup.sh: " << crsqlite_path();
    pool_ = tracked_pool(dir_ / "b.db");
    ASSERT_TRUE(pool_);
  }
  void listen(const SyncServiceLimits& limits = {}) {
    ASSERT_TRUE(run_sync_listener(rt_, "node-b", pool_, kServiceKey, port_, limits));
  }
  // Runs the peer as client with the given request lines; its record.
  std::vector<json::Value> run_peer(const std::vector<std::string>& lines, const SyncKey& key = kServiceKey,
                                    int expected_status = 0) {
    const fs::path request = dir_ / ("request" + std::to_string(++runs_));
    const fs::path record = dir_ / ("record" + std::to_string(runs_));
    {
      std::ofstream out(request, std::ios::binary);
      for (const auto& line : lines) out << line << '\n';
    }
    const auto script = testing::test_data_dir().parent_path() / "support" / "sync_peer.py";
    const auto run = testing::run_program(
        "/usr/bin/python3", {script.string(), "--role", "client", "--connect", std::to_string(port_), "--key",
                             to_hex(std::span<const std::uint8_t>(key)), "--node", "node-a", "--request",
                             request.string(), "--record", record.string()});
    EXPECT_EQ(run.exit_code, expected_status) << run.err;
    return record_of(record);
  }
  std::string log_text() { return capture_.sink().text(); }

  testing::TempDir dir_;
  log::CaptureScope capture_;
  WatchedClock clock_;
  std::shared_ptr<db::DbPool> pool_;
  int port_ = unused_port();
  int runs_ = 0;
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock_}};
};

std::string sync_request(const json::Array& changes) {
  return peer_sync::write_request(peer_sync::Request{peer_sync::SyncRequest{changes}});
}

TEST_F(SyncServiceTest, RequestsAreAnsweredOnceAndOnlyWhenTheyRead) {
  const json::Array three = changes_from_another_node(dir_ / "a.db", 3);
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> replies;
    std::vector<std::string> log_lines;
  };
  const std::vector<Case> cases = {
      {"three changes",
       {sync_request(three)},
       {R"({"ok":true,"applied":3})"},
       {"[tcp_sync] Received 3 changes from node-a", "[tcp_sync] Applied 3 changes from node-a"}},
      {"no change",
       {R"({"msg_type":"sync","changes":[]})"},
       {R"({"ok":true,"applied":0})"},
       {"[tcp_sync] Received 0 changes from node-a", "[tcp_sync] Applied 0 changes from node-a"}},
      {"a push is no request", {R"({"msg_type":"push","changes":[]})"}, {}, {"deserialise request: "}},
      {"trailing bytes", {R"({"msg_type":"sync","changes":[]} x)"}, {}, {"deserialise request: "}},
      {"a second request is never read",
       {R"({"msg_type":"sync","changes":[]})", sync_request(three)},
       {R"({"ok":true,"applied":0})"},
       {"[tcp_sync] Received 0 changes from node-a"}},
  };
  listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log_text().size();
    const auto record = run_peer(c.lines);
    EXPECT_EQ(replies_in(record), c.replies);
    // The server closed the connection: the peer saw its end.
    ASSERT_FALSE(record.empty());
    EXPECT_TRUE(record.back().find("result") != nullptr);
    std::string text;
    ASSERT_TRUE(eventually([&] {
      text = log_text().substr(before);
      return c.replies.empty() ? text.find("[tcp_sync] Peer 127.0.0.1:") != std::string::npos
                               : text.find("[tcp_sync] Applied") != std::string::npos;
    })) << text;
    for (const auto& line : c.log_lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(testing::count_of(text, "[tcp_sync] Received"), c.replies.size()) << text;
  }
  EXPECT_EQ(testing::column_texts(*pool_, "SELECT count(*) FROM vault_documents"), std::vector<std::string>{"1"});
}

TEST_F(SyncServiceTest, AWrongKeyEndsInTheHandshakeAndAppliesNothing) {
  listen();
  const json::Array three = changes_from_another_node(dir_ / "a.db", 3);
  const auto record = run_peer({sync_request(three)}, kStrangerKey, 1);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back()["result"].as_str().value_or(""), kPeerLacksKey);
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = log_text();
    return text.find("[tcp_sync] Peer 127.0.0.1:") != std::string::npos;
  }));
  // The peer finds the server's proof wrong and hangs up; the server logs
  // what its side of the handshake saw.
  EXPECT_NE(text.find("[tcp_sync] Peer 127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("[tcp_sync] Received"), std::string::npos) << text;
  EXPECT_EQ(testing::column_texts(*pool_, "SELECT count(*) FROM vault_documents"), std::vector<std::string>{"0"});
}

TEST_F(SyncServiceTest, AClientSilentAfterTheHandshakeIsDroppedAtTheRequestLimit) {
  listen();
  std::vector<json::Value> record;
  std::thread peer([&] { record = run_peer({}); });
  // The request's timer is set once the handshake is through.
  ASSERT_TRUE(eventually([&] { return clock_.set_with(seconds(120)) == 1; }));
  clock_.advance(seconds(119));
  EXPECT_EQ(log_text().find(std::string(kRequestTimedOut)), std::string::npos);
  clock_.advance(seconds(1));
  peer.join();
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(record[record.size() - 2].find("closed") != nullptr);
  ASSERT_TRUE(eventually([&] { return log_text().find(std::string(kRequestTimedOut)) != std::string::npos; }));
}

// A plain TCP client that sends nothing.
int silent_client(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A guard only: a failing test ends instead of hanging.
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

bool closed_by_server(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(SyncServiceTest, ConnectionsBeyondTheLimitAreClosedAndSilentOnesTimeOut) {
  listen();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(silent_client(port_));
  ASSERT_TRUE(eventually([&] { return clock_.set_with(kHandshakeDeadline) == 64; }));
  const int extra = silent_client(port_);
  EXPECT_TRUE(closed_by_server(extra));
  ::close(extra);
  EXPECT_EQ(clock_.set_with(kHandshakeDeadline), 64u);

  clock_.advance(kHandshakeDeadline);
  for (int fd : held) {
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return testing::count_of(log_text(), std::string(kHandshakeTimedOut)) == 64; }));
  // Their places are free again.
  ASSERT_TRUE(eventually([&] {
    const int fd = silent_client(port_);
    const bool served = clock_.set_with(kHandshakeDeadline) == 65;
    ::close(fd);
    return served || eventually([&] { return clock_.set_with(kHandshakeDeadline) == 65; });
  }));
}

TEST_F(SyncServiceTest, ATakenPortIsLoggedOnceAndTheListenerEnds) {
  listen();
  const auto second = run_sync_listener(rt_, "node-b", pool_, kServiceKey, port_, {});
  ASSERT_FALSE(second);
  const std::string text = log_text();
  EXPECT_EQ(testing::count_of(text, "[tcp_sync] Listening on port " + std::to_string(port_)), 1u) << text;
  const std::string line = "[tcp_sync] Failed to bind port " + std::to_string(port_) + ": " + second.error().message +
                           " (check firewall — incoming sync from peers will not work)";
  EXPECT_EQ(testing::count_of(text, line), 1u) << text;
  EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
}

// Accepts that fail a given number of times, then hand out one memory
// stream; the accept after that waits until the test lets it go.
class ScriptedSource final : public ConnectionSource {
 public:
  ScriptedSource(Runtime& rt, int failures) : rt_(rt), failures_(failures) {}
  void accept(AcceptDone done) override {
    const int n = ++accepts_;
    if (n > failures_ + 1) {
      std::lock_guard lock(mu_);
      parked_ = std::move(done);
      return;
    }
    rt_.post([failing = n <= failures_, done = std::move(done)] {
      if (failing) return done(fail("injected accept error"));
      done(Accepted{make_memory_duplex().first, "memory"});
    });
  }
  int accepts() const { return accepts_; }
  void let_go() {
    std::lock_guard lock(mu_);
    parked_ = nullptr;
  }

 private:
  Runtime& rt_;
  const int failures_;
  std::atomic<int> accepts_{0};
  std::mutex mu_;
  AcceptDone parked_;
};

TEST_F(SyncServiceTest, AcceptErrorsBackOffAndTheNextConnectionIsStillServed) {
  auto source = std::make_shared<ScriptedSource>(rt_, 1000);
  // The loop outlives this body until the runtime stops.
  auto served = std::make_shared<std::atomic<int>>(0);
  run_accept_loop(rt_, source, {}, [served](Accepted accepted, std::function<void()> finished) {
    ++*served;
    accepted.stream->close();
    finished();
  });
  // Ten seconds of errors: a few lines, not a flood.
  Duration passed{0};
  std::size_t waits = 0;
  while (passed < seconds(10)) {
    ASSERT_TRUE(eventually([&] { return clock_.delays().size() > waits; }));
    const Duration wait = clock_.delays()[waits++];
    clock_.advance(wait);
    passed += wait;
  }
  EXPECT_LE(testing::count_of(log_text(), "[tcp_sync] Accept error: injected accept error"), 14u);
  // The rest of the thousand.
  while (source->accepts() <= 1000) {
    ASSERT_TRUE(eventually([&] { return clock_.delays().size() > waits || source->accepts() > 1000; }));
    if (clock_.delays().size() > waits) clock_.advance(clock_.delays()[waits++]);
  }
  ASSERT_TRUE(eventually([&] { return served->load() > 0; }));
  const auto delays = clock_.delays();
  ASSERT_EQ(delays.size(), 1000u);
  EXPECT_EQ((std::vector<Duration>(delays.begin(), delays.begin() + 6)),
            (std::vector<Duration>{milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800),
                                   seconds(1), seconds(1)}));
  EXPECT_EQ(testing::count_of(log_text(), "[tcp_sync] Accept error: injected accept error"), 1000u);
  ASSERT_TRUE(eventually([&] { return source->accepts() == 1002; }));
  source->let_go();
}

}  // namespace
}  // namespace kestro::tcp_sync
