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
#include <future>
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
#include "tcp_sync/shared_file.h"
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

// Byte i is `byte` + 3·i, cut to 8 bits, so 0x21 gives 0x21, 0x24, 0x27 and so on. Two keys built
// from different start bytes differ at every position.
SyncKey service_key(std::uint8_t byte) {
  SyncKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(byte + 3 * i);
  return key;
}
const SyncKey kServiceKey = service_key(0x21);
const SyncKey kStrangerKey = service_key(0x90);

std::string crsqlite_path() { return (testing::build_bin_dir() / "resources" / "crsqlite.so").string(); }

// Gives a migrated database whose connections load cr-sqlite as they open and finalise it before
// they close, which the extension requires. The tables are marked for replication after the
// migrations, since they must exist by then. A null pool is passed back for the caller to check.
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
  // cr-sqlite records an insert as separate changes for the row's columns, so this one row yields
  // enough of them for a test to take the first three. Sorting by db_version and seq keeps the
  // order in which they were made.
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
  // A database that yields fewer than `n` changes fails here rather than quietly shortening the
  // request a test is about to send.
  EXPECT_EQ(out.size(), n);
  return out;
}

// Takes the number from a probe listener on loopback and closes the probe before returning,
// because run_sync_listener could not bind the port while the probe still held it.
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
  // The timer is set before its delay is recorded. A test that sees the delay therefore knows the
  // timer exists, and an advance() that follows can fire it; in the other order the clock could
  // move before the timer was there. mu_ guards delays_ alone and is not held during the call into
  // manual_.
  TimerId call_after(Duration delay, std::function<void()> fn) override {
    const TimerId id = manual_.call_after(delay, std::move(fn));
    std::lock_guard lock(mu_);
    delays_.push_back(delay);
    return id;
  }
  // Cancelling leaves the recorded delay in place, so set_with() and delays() tell of timers ever
  // set, not of those still pending. The tests count on this: the numbers they wait for can only
  // grow.
  bool cancel(TimerId id) override { return manual_.cancel(id); }
  const Clock& clock() const override { return manual_; }
  void advance(Duration d) { manual_.advance(d); }
  std::size_t set_with(Duration delay) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(delays_.begin(), delays_.end(), delay));
  }
  // Returns a copy made under the lock, so a test can index it while runtime threads go on adding
  // delays.
  std::vector<Duration> delays() const {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> delays_;
  ManualClock manual_;
};

// Reads one JSON value per line. A line that does not parse fails the test and is left out, and a
// file that cannot be opened gives an empty vector, which is why the tests check for an empty
// record before they look at its last event.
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

// Events without a "reply" are passed over. A reply that is not a string is kept as an empty one,
// so it still counts and shows up as a difference in the comparison.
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
  // Returns once the port is bound, so a client may connect straight afterwards. With the default
  // argument the service runs under the default limits, and the tests below use those numbers
  // directly: 64 connections, 120 seconds, waits from 100 ms to 1 s.
  void listen(const SyncServiceLimits& limits = {}) {
    ASSERT_TRUE(run_sync_listener(rt_, "node-b", pool_, kServiceKey, port_, limits));
  }
  // Runs the peer as client with the given request lines; its record.
  std::vector<json::Value> run_peer(const std::vector<std::string>& lines, const SyncKey& key = kServiceKey,
                                    int expected_status = 0) {
    // The counter goes up here and the next line reuses it, so a request and its record share a
    // number and a later run in the same test cannot read an earlier run's record.
    const fs::path request = dir_ / ("request" + std::to_string(++runs_));
    const fs::path record = dir_ / ("record" + std::to_string(runs_));
    {
      std::ofstream out(request, std::ios::binary);
      // With no lines the request file is left empty, and the peer then finishes the handshake
      // without sending a request; the silent-client test depends on this.
      for (const auto& line : lines) out << line << '\n';
    }
    const auto script = testing::test_data_dir().parent_path() / "support" / "sync_peer.py";
    // Blocks until the peer has exited, so its record is complete when it is read. A test that has
    // to act while the peer is connected must call run_peer on a thread of its own.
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
  // Declared last so that it is destroyed first: connection tasks use the pool, the clock and the
  // log, and these must outlive the runtime's threads. The scheduler pointer also needs clock_ to
  // be constructed already.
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
  // Cases without replies expect the connection to end with a logged error and no answer. The last
  // case sends a valid second request after an empty first one, so a server that read on would
  // have something to apply and would log it.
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
    // The cases share one listener and one log, so each looks only at the text written after this
    // point.
    const std::size_t before = log_text().size();
    const auto record = run_peer(c.lines);
    EXPECT_EQ(replies_in(record), c.replies);
    // The server closed the connection: the peer saw its end.
    ASSERT_FALSE(record.empty());
    EXPECT_TRUE(record.back().find("result") != nullptr);
    std::string text;
    // The peer can exit before the server has written its last line, so the log is polled. A
    // refused request is over when its error line appears, an answered one when its "Applied" line
    // does.
    ASSERT_TRUE(eventually([&] {
      text = log_text().substr(before);
      return c.replies.empty() ? text.find("[tcp_sync] Peer 127.0.0.1:") != std::string::npos
                               : text.find("[tcp_sync] Applied") != std::string::npos;
    })) << text;
    for (const auto& line : c.log_lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // One "Received" line per expected reply, so 0 or 1. This is what catches a second request
    // being read: merging the same three changes again would still leave a single row, and the
    // count below would not show it.
    EXPECT_EQ(testing::count_of(text, "[tcp_sync] Received"), c.replies.size()) << text;
  }
  EXPECT_EQ(testing::column_texts(*pool_, "SELECT count(*) FROM vault_documents"), std::vector<std::string>{"1"});
}

TEST_F(SyncServiceTest, AWrongKeyEndsInTheHandshakeAndAppliesNothing) {
  listen();
  // The same kind of request that is applied under the right key, so the key alone accounts for
  // nothing being merged.
  const json::Array three = changes_from_another_node(dir_ / "a.db", 3);
  // The stranger's key makes the peer's own check fail, and it exits with status 1 instead of 0.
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
  // run_peer blocks until the connection ends, which here needs the clock to move, so it runs
  // beside the test body. `record` belongs to that thread until the join and is not read before
  // it.
  std::thread peer([&] { record = run_peer({}); });
  // The request's timer is set once the handshake is through.
  ASSERT_TRUE(eventually([&] { return clock_.set_with(seconds(120)) == 1; }));
  // 119 seconds must not trip the limit; the further second brings the total to exactly 120, when
  // the timer is due.
  clock_.advance(seconds(119));
  EXPECT_EQ(log_text().find(std::string(kRequestTimedOut)), std::string::npos);
  clock_.advance(seconds(1));
  peer.join();
  ASSERT_FALSE(record.empty());
  // The peer's last event is its result, so the close it saw is the event before that.
  EXPECT_TRUE(record[record.size() - 2].find("closed") != nullptr);
  ASSERT_TRUE(eventually([&] { return log_text().find(std::string(kRequestTimedOut)) != std::string::npos; }));
}

// A plain TCP client that sends nothing.
int silent_client(int port) {
  // The caller owns the returned descriptor. A successful connect only means that the kernel has
  // queued the connection; it does not show that the server has accepted or served it, so the
  // tests watch the clock's timers for that.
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
  // recv returns 0 when the other end has closed in order. A byte of data returns 1, and a reset
  // or the 30-second guard returns -1, so these count as not closed. The guard runs in real time,
  // not on the manual clock.
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(SyncServiceTest, ConnectionsBeyondTheLimitAreClosedAndSilentOnesTimeOut) {
  listen();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(silent_client(port_));
  // Waiting for 64 handshake timers proves that every held connection has been accepted and
  // occupies a place. Without it the extra client could arrive while a place was still free.
  ASSERT_TRUE(eventually([&] { return clock_.set_with(kHandshakeDeadline) == 64; }));
  const int extra = silent_client(port_);
  EXPECT_TRUE(closed_by_server(extra));
  ::close(extra);
  // Still 64: the extra connection was closed without a handshake being started for it.
  EXPECT_EQ(clock_.set_with(kHandshakeDeadline), 64u);

  // One step reaches the deadline of all 64 handshakes, as their timers were set while the clock
  // stood still.
  clock_.advance(kHandshakeDeadline);
  for (int fd : held) {
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return testing::count_of(log_text(), std::string(kHandshakeTimedOut)) == 64; }));
  // Their places are free again.
  ASSERT_TRUE(eventually([&] {
    // A place is freed when its task finishes, which may be slightly after the log line, so a
    // client that was turned away is followed by another try. The count is of timers ever set, so
    // a served client makes it 64 + 1 = 65, and closing the descriptor does not lower it.
    const int fd = silent_client(port_);
    const bool served = clock_.set_with(kHandshakeDeadline) == 65;
    ::close(fd);
    return served || eventually([&] { return clock_.set_with(kHandshakeDeadline) == 65; });
  }));
}

TEST_F(SyncServiceTest, ATakenPortIsLoggedOnceAndTheListenerEnds) {
  listen();
  // The first listener still holds the port, so this bind has to fail. It must add the error line
  // but no second "Listening" line, which the counts of one below check.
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
  // Accepts are numbered from 1. With 1000 failures, accepts 1 to 1000 give an error, 1001 gives
  // the stream and 1002 is parked.
  void accept(AcceptDone done) override {
    const int n = ++accepts_;
    if (n > failures_ + 1) {
      std::lock_guard lock(mu_);
      // Keeping the callback uncalled leaves the loop with its one accept pending, so it stays
      // idle instead of asking again.
      parked_ = std::move(done);
      return;
    }
    // The result is posted rather than delivered in place, because the callback leads the loop to
    // its next accept, and calling it here would re-enter the loop before this call had returned.
    rt_.post([failing = n <= failures_, done = std::move(done)] {
      if (failing) return done(fail("injected accept error"));
      done(Accepted{make_memory_duplex().first, "memory"});
    });
  }
  int accepts() const { return accepts_; }
  // Destroys the parked callback without calling it, which releases what it captured and lets no
  // further accept follow. The test's own pointer keeps the source alive meanwhile.
  void let_go() {
    std::lock_guard lock(mu_);
    parked_ = nullptr;
  }

 private:
  Runtime& rt_;
  const int failures_;
  // Atomic because the test polls it while runtime threads call accept(); parked_ is guarded by
  // mu_ instead.
  std::atomic<int> accepts_{0};
  std::mutex mu_;
  AcceptDone parked_;
};

TEST_F(SyncServiceTest, AcceptErrorsBackOffAndTheNextConnectionIsStillServed) {
  auto source = std::make_shared<ScriptedSource>(rt_, 1000);
  // The loop outlives this body until the runtime stops.
  auto served = std::make_shared<std::atomic<int>>(0);
  // Closes the stream and reports the end at once, so the connection gives its place back before
  // the loop goes on.
  run_accept_loop(rt_, source, {}, [served](Accepted accepted, std::function<void()> finished) {
    ++*served;
    accepted.stream->close();
    finished();
  });
  // Ten seconds of errors: a few lines, not a flood.
  Duration passed{0};
  std::size_t waits = 0;
  // Each turn waits for the loop to set its next timer and then advances by exactly that delay, so
  // no wait is skipped or merged with another. `waits` is the index of the first delay not yet
  // used.
  while (passed < seconds(10)) {
    ASSERT_TRUE(eventually([&] { return clock_.delays().size() > waits; }));
    const Duration wait = clock_.delays()[waits++];
    clock_.advance(wait);
    passed += wait;
  }
  // The waits of 100, 200, 400 and 800 ms make 1.5 s, and nine more of 1 s pass the ten seconds at
  // 10.5 s. That is 13 waits after 13 errors, and the accept started by the last one may already
  // have logged a fourteenth.
  EXPECT_LE(testing::count_of(log_text(), "[tcp_sync] Accept error: injected accept error"), 14u);
  // The rest of the thousand.
  while (source->accepts() <= 1000) {
    // After the thousandth wait the next accept succeeds and sets no timer, so the accept count
    // must also end the wait, or it would look for a delay that does not come.
    ASSERT_TRUE(eventually([&] { return clock_.delays().size() > waits || source->accepts() > 1000; }));
    if (clock_.delays().size() > waits) clock_.advance(clock_.delays()[waits++]);
  }
  ASSERT_TRUE(eventually([&] { return served->load() > 0; }));
  const auto delays = clock_.delays();
  // One wait for each error and none for the accept that succeeded.
  ASSERT_EQ(delays.size(), 1000u);
  // The doubling would give 1600 ms after 800, but the maximum holds it at one second from there
  // on.
  EXPECT_EQ((std::vector<Duration>(delays.begin(), delays.begin() + 6)),
            (std::vector<Duration>{milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800),
                                   seconds(1), seconds(1)}));
  EXPECT_EQ(testing::count_of(log_text(), "[tcp_sync] Accept error: injected accept error"), 1000u);
  // 1000 errors, one connection, and the accept now parked: the loop asked again after serving.
  ASSERT_TRUE(eventually([&] { return source->accepts() == 1002; }));
  source->let_go();
}

// Shared file serving, in process: a memory stream pair carries the sealed
// frames between serve_shared_file and a reader standing for the peer.
struct Served {
  Status outcome;
  std::vector<std::string> frames;  // the plaintexts, in order
};

// Builds one end of a session without a handshake. Both ends use the same key and the same two
// fixed nonces and differ in role, which is what lets one open the frames the other seals.
SecureChannel channel_of(Role role, std::string peer) {
  Nonce32 client{};
  Nonce32 server{};
  client.fill(1);
  server.fill(2);
  return derive_session_keys(kServiceKey, client, server, role, std::move(peer));
}

void read_all_frames(StreamPtr stream, std::shared_ptr<SecureChannel> channel,
                     std::shared_ptr<std::vector<std::string>> into, std::function<void()> done) {
  // Each completed read starts the next, so one read is pending at a time and the plaintexts are
  // stored in order. The first error, including the one from a closed stream, ends the chain and
  // calls `done` once. The callback's copies of the shared pointers keep the channel and the
  // vector alive between reads.
  read_sealed_frame(stream, *channel, [=](Result<Bytes> frame) {
    if (!frame) return done();
    into->emplace_back(frame->begin(), frame->end());
    read_all_frames(stream, channel, into, done);
  });
}

class SharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::migrated_test_pool(dir_ / "files.db");
    ASSERT_TRUE(pool_);
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    // Only folder_ is registered as shared. outside_ exists on disk but has no row, so files in it
    // should be refused even when they are indexed.
    ASSERT_TRUE(run_sql("INSERT INTO indexed_folders (path) VALUES (?1)", folder_.string()));
  }
  Status run_sql(std::string_view sql, const std::string& a) {
    auto c = pool_->acquire();
    if (!c) return fail(c.error());
    auto done = (*c)->execute(sql, a);
    if (!done) return fail(done.error());
    return ok();
  }
  // A documents row for `path`.
  void index(const fs::path& path, const std::string& node = "node-b", bool deleted = false) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    // The path is stored as given, with links unresolved, so a test can index a link and see how
    // its target is judged.
    ASSERT_TRUE((*c)->execute(
        "INSERT INTO documents (source_path, filename, is_deleted, indexed_by_node_id) VALUES (?1, ?2, ?3, ?4)",
        path.string(), path.filename().string(), deleted ? 1 : 0, node));
  }
  fs::path file_of_size(const std::string& name, std::uint64_t size, const fs::path& in = {}) {
    // An empty `in` stands for the shared folder.
    const fs::path path = (in.empty() ? folder_ : in) / name;
    { std::ofstream out(path, std::ios::binary); }
    fs::resize_file(path, size);  // sparse where the file system allows
    return path;
  }
  Served serve(const std::string& path, SharedFileHooks hooks = {}, StreamPtr server_end = nullptr) {
    auto [server, client] = make_memory_duplex([this](std::function<void()> fn) { rt_.post(std::move(fn)); });
    // With a stream of the test's own, the memory pair carries nothing: the client end reads until
    // the pair is closed below, and `frames` stays empty.
    StreamPtr server_stream = server_end ? server_end : StreamPtr(server);
    auto server_channel = std::make_shared<SecureChannel>(channel_of(Role::kServer, "node-a"));
    auto client_channel = std::make_shared<SecureChannel>(channel_of(Role::kClient, "node-b"));
    auto frames = std::make_shared<std::vector<std::string>>();
    // Both may end after this function when a test stalls the stream.
    auto read_done = std::make_shared<std::promise<void>>();
    auto served = std::make_shared<std::promise<Status>>();
    read_all_frames(client, client_channel, frames, [read_done] { read_done->set_value(); });
    serve_shared_file(
        rt_, SharedFileRequest{server_stream, server_channel, pool_, "node-b", path}, seconds(30),
        [served, server_stream](Status s) {
          // Closing the server end is what makes the reader's next read fail, and so ends
          // read_all_frames and fulfils read_done.
          server_stream->close();
          served->set_value(std::move(s));
        },
        std::move(hooks));
    Served out{served->get_future().get(), {}};
    // The transfer's outcome can arrive before the reader has taken the last frames, so they are
    // waited for as well. With a stream of the test's own there is no such end to wait for, as the
    // reader is on the unused pair.
    if (!server_end) read_done->get_future().wait();
    server->close();
    client->close();
    out.frames = *frames;
    return out;
  }

  testing::TempDir dir_;
  fs::path folder_ = dir_ / "shared";
  fs::path outside_ = dir_ / "elsewhere";
  log::CaptureScope capture_;
  WatchedClock clock_;
  std::shared_ptr<db::DbPool> pool_;
  // Last, and so destroyed first, while the pool, the clock and the log its tasks use still exist.
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock_}};
};

// The peer gets this same answer whether a file is deleted, another node's, outside the shared
// folders or reached by a link leading out. The particular reason stays in the outcome on the
// server.
constexpr std::string_view kRefusal = R"({"ok":false,"reason":"not a shared vault file"})";

TEST_F(SharedFileTest, FilesAreServedInBoundedFramesOrRefused) {
  index(file_of_size("empty.txt", 0));
  index(file_of_size("one more.bin", kTransferBufferSize + 1));
  index(file_of_size("largest.bin", kMaxSharedFileSize));
  index(file_of_size("too large.bin", kMaxSharedFileSize + 1));
  index(file_of_size("theirs.txt", 5), "node-c");
  index(file_of_size("deleted.txt", 5), "node-b", true);
  // The folder has a row like any document, so being indexed is not enough: the path must also be
  // a file.
  index(folder_);
  index(file_of_size("outside.txt", 5, outside_));
  fs::create_symlink(outside_ / "outside.txt", folder_ / "leads out.txt");
  index(folder_ / "leads out.txt");
  const std::string odd_name = std::string("caf\xe9") + ".txt";  // Latin-1, not UTF-8
  file_of_size(odd_name, 3);
  // The link has a UTF-8 name while its target, also inside the folder, does not. The expected
  // header says "file", not "café.txt", which shows that the name sent comes from the resolved
  // target.
  fs::create_symlink(folder_ / odd_name, folder_ / "café.txt");
  index(folder_ / "café.txt");

  struct Case {
    std::string name;
    fs::path path;
    std::string header;             // empty: a refusal is expected
    std::vector<std::size_t> data;  // the data frames' lengths
    std::string error;              // part of the error text
  };
  // The sizes follow from the buffer of 1048576 bytes: one byte more is 1048577, sent as a full
  // frame and a frame of 1, and the largest file is 500 × 1048576 = 524288000, sent as 500 full
  // frames. An empty file has a header and no data frame.
  const std::vector<Case> cases = {
      {"empty", folder_ / "empty.txt", R"({"filename":"empty.txt","ok":true,"size":0})", {}, ""},
      {"one byte over a frame",
       folder_ / "one more.bin",
       R"({"filename":"one more.bin","ok":true,"size":1048577})",
       {kTransferBufferSize, 1},
       ""},
      {"at the limit", folder_ / "largest.bin", R"({"filename":"largest.bin","ok":true,"size":524288000})",
       std::vector<std::size_t>(500, kTransferBufferSize), ""},
      {"over the limit", folder_ / "too large.bin", "", {}, "exceeds 500 MB limit"},
      {"another node's", folder_ / "theirs.txt", "", {}, "file_request from node-a refused: not a shared vault file"},
      {"deleted", folder_ / "deleted.txt", "", {}, "refused: not a shared vault file"},
      {"the folder itself", folder_, "", {}, "refused: not a shared vault file"},
      {"outside every folder", outside_ / "outside.txt", "", {}, "refused: not a shared vault file"},
      {"a link leading out", folder_ / "leads out.txt", "", {}, "refused: not a shared vault file"},
      {"a name that is not UTF-8", folder_ / "café.txt", R"({"filename":"file","ok":true,"size":3})", {3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Served out = serve(c.path.string());
    ASSERT_FALSE(out.frames.empty());
    if (c.header.empty()) {
      // A refusal must be the one and only frame. A file over the limit gets its own reason; the
      // other refused cases share kRefusal.
      EXPECT_EQ(out.frames, std::vector<std::string>{c.error == "exceeds 500 MB limit"
                                                         ? std::string(R"({"ok":false,"reason":"file too large"})")
                                                         : std::string(kRefusal)});
      ASSERT_FALSE(out.outcome);
      EXPECT_NE(out.outcome.error().message.find(c.error), std::string::npos) << out.outcome.error().message;
      continue;
    }
    EXPECT_TRUE(out.outcome) << out.outcome.error().message;
    EXPECT_EQ(out.frames.front(), c.header);
    std::vector<std::size_t> lengths;
    // Frame 0 is the header, so the data starts at index 1.
    for (std::size_t i = 1; i < out.frames.size(); ++i) lengths.push_back(out.frames[i].size());
    EXPECT_EQ(lengths, c.data);
  }
  EXPECT_NE(capture_.sink().text().find("[tcp_sync] file_request: sent 'empty.txt' (0 bytes) to node-a"),
            std::string::npos);
}

TEST_F(SharedFileTest, WhatWasCheckedIsWhatIsSentAndNoMore) {
  const fs::path secret = outside_ / "secret.txt";
  testing::write_file(secret, "the outside file's bytes");
  const fs::path swapped = file_of_size("swapped.txt", 4);
  index(swapped);
  const fs::path growing = file_of_size("growing.bin", kTransferBufferSize + 10);
  index(growing);
  const fs::path shrinking = file_of_size("shrinking.bin", 3 * kTransferBufferSize);
  index(shrinking);

  // A link put in place of the checked file before it is opened.
  SharedFileHooks swap;
  // The hook runs after the path has been checked and before the file is opened, the moment at
  // which a swapped file would otherwise be followed to the secret one.
  swap.before_open = [&](const std::string&) {
    fs::remove(swapped);
    fs::create_symlink(secret, swapped);
  };
  const Served refused = serve(swapped.string(), swap);
  EXPECT_EQ(refused.frames, std::vector<std::string>{std::string(kRefusal)});
  ASSERT_FALSE(refused.outcome);
  EXPECT_NE(refused.outcome.error().message.find("refused: a link appeared"), std::string::npos);

  // Bytes added during the transfer are not sent.
  SharedFileHooks grow;
  // The argument is the total read so far, so the file grows once the first full buffer has been
  // read. The amount sent must stay at the size announced in the header, one buffer and 10 bytes,
  // though the file is now four buffers long.
  grow.after_read = [&](std::uint64_t so_far) {
    if (so_far == kTransferBufferSize) fs::resize_file(growing, 4 * kTransferBufferSize);
  };
  const Served grown = serve(growing.string(), grow);
  EXPECT_TRUE(grown.outcome);
  std::size_t sent = 0;
  for (std::size_t i = 1; i < grown.frames.size(); ++i) sent += grown.frames[i].size();
  EXPECT_EQ(sent, kTransferBufferSize + 10);

  // A file cut short ends the transfer after the bytes that were there.
  SharedFileHooks cut;
  // The file drops from 3 buffers to 1.5 after the first has been read, so the second read finds
  // half a buffer and then the end: 1048576 + 524288 = 1572864 bytes. The header has gone out by
  // then, so the failure is reported in the outcome and not as a refusal frame.
  cut.after_read = [&](std::uint64_t so_far) {
    if (so_far == kTransferBufferSize) fs::resize_file(shrinking, kTransferBufferSize + kTransferBufferSize / 2);
  };
  const Served shrunk = serve(shrinking.string(), cut);
  ASSERT_FALSE(shrunk.outcome);
  EXPECT_EQ(shrunk.outcome.error().message, "file_request: '" + shrinking.string() + "' changed while sending");
  sent = 0;
  for (std::size_t i = 1; i < shrunk.frames.size(); ++i) sent += shrunk.frames[i].size();
  EXPECT_EQ(sent, kTransferBufferSize + kTransferBufferSize / 2);
}

// A peer that takes the header and then reads nothing more: the second write
// never completes until the stream is closed.
class StalledStream final : public ByteStream {
 public:
  void read_some(std::span<std::uint8_t>, IoDone done) override { done(std::size_t{0}); }
  // Writes are accepted until their total would reach 4096 bytes. The header passes, while the
  // write that crosses the mark is parked in pending_ and stays incomplete until close().
  void write_some(std::span<const std::uint8_t> from, IoDone done) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return done(fail("closed"));
      // The header frame is far below this; the first data frame is not.
      if (written_ + from.size() >= 4096) {
        pending_ = std::move(done);
        return;
      }
      written_ += from.size();
    }
    // Called after the lock is released, because the completion may go on to write again, which
    // takes mu_.
    done(from.size());
  }
  void close() override {
    IoDone pending;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // The callback is taken out under the lock and called after it. It can end in serve()'s
      // completion, which closes this stream again: with mu_ still held that would deadlock, and
      // as pending_ is already empty the second close has nothing left to complete.
      pending = std::move(pending_);
      pending_ = nullptr;
    }
    if (pending) pending(fail("closed"));
  }

 private:
  std::mutex mu_;
  std::size_t written_ = 0;
  bool closed_ = false;
  IoDone pending_;
};

TEST_F(SharedFileTest, APeerThatStopsReadingEndsTheTransferAtTheWriteLimit) {
  const fs::path big = file_of_size("big.bin", 2 * kTransferBufferSize);
  index(big);
  auto stalled = std::make_shared<StalledStream>();
  // serve() blocks until the transfer ends, and the transfer ends only when time moves, so another
  // thread moves the clock.
  std::thread mover([&] {
    // The 30-second timer shows that the stalled data frame is being written. Advancing earlier
    // would spend the time before the limit had begun to run; afterwards 29 + 1 seconds reach it
    // exactly.
    ASSERT_TRUE(eventually([&] { return clock_.set_with(seconds(30)) == 1; }));
    clock_.advance(seconds(29));
    clock_.advance(seconds(1));
  });
  const Served out = serve(big.string(), {}, stalled);
  mover.join();
  ASSERT_FALSE(out.outcome);
  EXPECT_EQ(out.outcome.error().message, kFrameWriteTimedOut);
}

}  // namespace
}  // namespace kestro::tcp_sync
