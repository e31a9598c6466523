/*
 * Checks the replay API at two levels. The first fixture builds a migrated database in a temporary
 * folder and calls the answering, list and export functions directly, with made-up peers and
 * headers and no socket. The second adds a running server on top of that database, with a
 * system-picked port and a clock that the test moves by hand, so that timeouts and the order of
 * clients can be checked without real waiting.
 */
#include "diagnostics/replay_api.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

#include "net/http_server.h"
#include "observability/traces.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::get_request;

// input_tokens is a fixed NULL while output_tokens is bound, so one row can hold both NULL and 0
// and the layout test can tell them apart.
constexpr std::string_view kInsertTraceSql =
    "INSERT INTO traces (trace_id, session_id, intent, model_id, status, started_at, completed_at, total_ms, "
    "input_tokens, output_tokens) VALUES (?1, 's1', 'CHAT', 'm1', ?2, ?3, ?4, ?5, NULL, ?6)";

class ReplayApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::migrated_test_pool(dir_.path() / "replay.db");
    ASSERT_TRUE(pool_);
  }
  // The assertions here return from this helper only; the calling test records the failure and
  // runs on. The same goes for store_trace.
  void exec(std::string_view sql) {
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute_batch(sql)) << sql;
  }
  // `completed` decides three columns: with it, total_ms is 1200 and output_tokens is 0; without
  // it, completed_at and both of these are NULL, as for a trace still running.
  void store_trace(std::string_view id, std::string_view status, std::string_view started,
                   std::optional<std::string> completed = std::nullopt) {
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    const std::optional<std::int64_t> total = completed ? std::optional<std::int64_t>(1200) : std::nullopt;
    const std::optional<std::int64_t> output = completed ? std::optional<std::int64_t>(0) : std::nullopt;
    ASSERT_TRUE((*connection)->execute(kInsertTraceSql, id, status, started, completed, total, output));
  }
  net::ServerResponse ask(std::string target, std::optional<std::string> peer = "127.0.0.1",
                          std::optional<std::string> host = std::nullopt) {
    net::ServerRequest request;
    request.method = "GET";
    request.target = std::move(target);
    request.peer_address = std::move(peer);
    // No header and an empty header are different cases: nullopt adds nothing and is accepted,
    // while "" adds an empty Host and is refused.
    if (host) request.headers.emplace_back("Host", *host);
    return answer_replay_request(*pool_, request, kReplayApiPort);
  }

  // The order matters on teardown: members are destroyed in reverse, so this fixture lets go of
  // the pool before the folder with its database file is removed.
  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
};

// Only a loopback caller that names this server, or names none, is answered.
TEST_F(ReplayApiTest, CallersOffLoopbackAndForeignHostNamesAreRefused) {
  struct Case {
    const char* what;
    std::optional<std::string> peer;
    std::optional<std::string> host;
    bool answered;
  };
  // Each refused row breaks just one of the two conditions, peer or Host, so a failing row shows
  // which check changed. The bound port is 9876 throughout, which is why "localhost:9877" is
  // refused.
  const Case cases[] = {
      {"loopback, no Host", "127.0.0.1", std::nullopt, true},
      {"another 127. address", "127.3.2.1", std::nullopt, true},
      {"Host 127.0.0.1 with the port", "127.0.0.1", "127.0.0.1:9876", true},
      {"Host localhost with the port, any case", "127.0.0.1", "LocalHost:9876", true},
      {"rebinding name", "127.0.0.1", "rebind.example:9876", false},
      {"localhost without the port", "127.0.0.1", "localhost", false},
      {"localhost on another port", "127.0.0.1", "localhost:9877", false},
      {"empty Host", "127.0.0.1", "", false},
      {"TEST-NET-1 peer", "192.0.2.1", std::nullopt, false},
      {"IPv6 loopback", "::1", std::nullopt, false},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", std::nullopt, false},
      {"no peer address", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = ask("/health", c.peer, c.host);
    if (c.answered) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, R"({"status":"ok"})");
    } else {
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.body, "Forbidden");
      // refusal() sets no content type, so the response keeps its plain-text default instead of
      // the JSON type of the answered requests.
      EXPECT_EQ(answer.content_type, net::kPlainTextType);
    }
  }
}

TEST_F(ReplayApiTest, RoutesOnTheRawTargetAndAnswersJsonWithStatus200) {
  // The id holds a literal "%20". If the router decoded targets, the request for "abc%20d" would
  // look for "abc d" and find nothing.
  store_trace("abc%20d", "RUNNING", "2026-12-01 10:00:00");
  const std::string unmatched =
      R"({"endpoints":["GET /health","GET /v1/diagnostics/traces","GET /v1/diagnostics/trace/{trace_id}"],)"
      R"("error":"Not Found"})";
  struct Case {
    const char* target;
    std::string body;  // "*" for an export that was found
  };
  // Fixed targets must match to the last character, so a slash, a query or a capital letter makes
  // them unmatched. Anything after the export prefix counts as an id, even an empty one, and the
  // last row checks that a quote and a backslash are escaped when the id is echoed.
  const Case cases[] = {
      {"/health", R"({"status":"ok"})"},
      {"/health/", unmatched},
      {"/health?x", unmatched},
      {"/v1/diagnostics/traces?x=1", unmatched},
      {"/v1/diagnostics/traces/", unmatched},
      {"/V1/diagnostics/traces", unmatched},
      {"/", unmatched},
      {"/v1/diagnostics/trace/", R"({"error":"trace not found","trace_id":""})"},
      {"/v1/diagnostics/trace/abc d", R"({"error":"trace not found","trace_id":"abc d"})"},
      {"/v1/diagnostics/trace/abc%20d", "*"},
      {"/v1/diagnostics/trace/\"q\\", R"({"error":"trace not found","trace_id":"\"q\\"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = ask(c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "application/json");
    if (c.body == "*") {
      // The space after the colon matters: the export is pretty-printed, while the not-found
      // object is compact and has `"trace_id":"` without a space. Finding this text therefore
      // shows that the trace itself was returned.
      EXPECT_NE(answer.body.find("\"trace_id\": \"abc%20d\""), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

// The exact layouts: pretty, keys sorted at every depth (stored payloads too),
// hops by hop_seq, a payload that is not JSON as null, empty arrays as [].
TEST_F(ReplayApiTest, ExportAndListLayouts) {
  // "t-done" is stored first but starts an hour before "t-bare", so the list below has to reverse
  // the order of insertion.
  store_trace("t-done", "COMPLETED", "2026-12-01 10:00:00", "2026-12-01 10:00:02");
  store_trace("t-bare", "RUNNING", "2026-12-01 11:00:00");
  // Written out of order: hop_id order differs from hop_seq order.
  observability::write_trace_hop(*pool_, "t-done", 1, "COMPLETED", "not json");
  // Keys are stored unsorted on both levels (hop_type, b, a and, inside b, z before a), so the
  // expected text shows that sorting reaches nested objects.
  observability::write_trace_hop(*pool_, "t-done", 0, "INTENT_CLASSIFIED",
                                 R"({"hop_type":"INTENT_CLASSIFIED","b":{"z":1,"a":[]},"a":{}})");
  observability::audit_prompt(*pool_, "t-done", "user", "question", std::nullopt, std::nullopt);
  // The calls above take no creation time, hash or token count, so fixed values are written over
  // whatever was recorded. Without a WHERE both hops get the same time, which leaves hop_seq alone
  // to order them.
  exec(
      "UPDATE trace_hops SET created_at = '2026-12-01 10:00:01';"
      "UPDATE prompt_audit SET created_at = '2026-12-01 10:00:02', content_hash = 'h1', token_count = 7;");

  EXPECT_EQ(export_trace(*pool_, "t-done"), R"({
  "audit": [
    {
      "content_hash": "h1",
      "created_at": "2026-12-01 10:00:02",
      "rag_chunk_ids": null,
      "role": "user",
      "token_count": 7
    }
  ],
  "hops": [
    {
      "created_at": "2026-12-01 10:00:01",
      "elapsed_ms": null,
      "hop_seq": 0,
      "hop_type": "INTENT_CLASSIFIED",
      "payload": {
        "a": {},
        "b": {
          "a": [],
          "z": 1
        },
        "hop_type": "INTENT_CLASSIFIED"
      }
    },
    {
      "created_at": "2026-12-01 10:00:01",
      "elapsed_ms": null,
      "hop_seq": 1,
      "hop_type": "COMPLETED",
      "payload": null
    }
  ],
  "trace": {
    "completed_at": "2026-12-01 10:00:02",
    "input_tokens": null,
    "intent": "CHAT",
    "model_id": "m1",
    "output_tokens": 0,
    "session_id": "s1",
    "started_at": "2026-12-01 10:00:00",
    "status": "COMPLETED",
    "total_ms": 1200,
    "trace_id": "t-done"
  }
})");
  // The unfinished trace prints null for output_tokens where "t-done" prints 0, so an absent count
  // is not shown as zero.
  EXPECT_EQ(export_trace(*pool_, "t-bare"), R"({
  "audit": [],
  "hops": [],
  "trace": {
    "completed_at": null,
    "input_tokens": null,
    "intent": "CHAT",
    "model_id": "m1",
    "output_tokens": null,
    "session_id": "s1",
    "started_at": "2026-12-01 11:00:00",
    "status": "RUNNING",
    "total_ms": null,
    "trace_id": "t-bare"
  }
})");
  // List entries have eight keys: the token counts belong to the export only.
  EXPECT_EQ(list_recent_traces(*pool_), R"([
  {
    "completed_at": null,
    "intent": "CHAT",
    "model_id": "m1",
    "session_id": "s1",
    "started_at": "2026-12-01 11:00:00",
    "status": "RUNNING",
    "total_ms": null,
    "trace_id": "t-bare"
  },
  {
    "completed_at": "2026-12-01 10:00:02",
    "intent": "CHAT",
    "model_id": "m1",
    "session_id": "s1",
    "started_at": "2026-12-01 10:00:00",
    "status": "COMPLETED",
    "total_ms": 1200,
    "trace_id": "t-done"
  }
])");
}

// Renames the tables one at a time so that the queries fail one after another. `traces` goes last,
// because without its row the export stops at "trace not found" and never reaches the other two
// queries.
TEST_F(ReplayApiTest, FailedQueriesGiveEmptyResults) {
  EXPECT_EQ(list_recent_traces(*pool_), "[]");
  store_trace("t1", "COMPLETED", "2026-12-01 10:00:00", "2026-12-01 10:00:02");
  observability::write_trace_hop(*pool_, "t1", 0, "COMPLETED", "{}");
  observability::audit_prompt(*pool_, "t1", "user", "question", std::nullopt, std::nullopt);

  exec("ALTER TABLE trace_hops RENAME TO trace_hops_away");
  // Only the hop query fails here; the audit row must still appear, since each query fails on its
  // own.
  std::string body = export_trace(*pool_, "t1");
  EXPECT_NE(body.find("\"hops\": []"), std::string::npos) << body;
  EXPECT_NE(body.find("\"role\": \"user\""), std::string::npos) << body;

  exec("ALTER TABLE prompt_audit RENAME TO prompt_audit_away");
  body = export_trace(*pool_, "t1");
  EXPECT_NE(body.find("\"audit\": []"), std::string::npos) << body;
  EXPECT_NE(body.find("\"trace_id\": \"t1\""), std::string::npos) << body;

  exec("ALTER TABLE traces RENAME TO traces_away");
  // The same "[]" as for the empty table at the start: a caller cannot tell a failed query from
  // having no traces.
  EXPECT_EQ(list_recent_traces(*pool_), "[]");
  EXPECT_EQ(export_trace(*pool_, "t1"), R"({"error":"trace not found","trace_id":"t1"})");
}

// The server itself, on a port the system picks and the manual clock.
class ReplayServerTest : public ReplayApiTest {
 protected:
  void SetUp() override {
    ReplayApiTest::SetUp();
    // serve_replay_api does not return while the server runs, so it holds one of the two blocking
    // threads until runtime_ stops.
    ASSERT_TRUE(runtime_.post_blocking([this] {
      serve_replay_api(runtime_, *pool_,
                       ReplayApiOptions{.port = 0, .on_listening = [this](std::uint16_t p) { port_ = p; }});
    }));
    // port_ stays 0 until on_listening stores the real port from the server's thread, hence the
    // atomic and the wait; connecting earlier would use port 0.
    ASSERT_TRUE(eventually([&] { return port_.load() != 0; }));
  }

  // Declared before runtime_, which keeps a pointer to it as scheduler, so the clock is still
  // there while the runtime shuts down.
  ManualClock clock_;
  std::atomic<int> port_ = 0;
  // Last, so that it goes first: its stop ends the server.
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .scheduler = &clock_}};
};

TEST_F(ReplayServerTest, AnIdleConnectionIsClosedAtTenSecondsAndTheClientBehindItIsThenAnswered) {
  const int idle = testing::connect_loopback(port_);
  ASSERT_GE(idle, 0);
  // The server is reading the idle connection once its timer is set.
  ASSERT_TRUE(eventually([&] { return clock_.pending_timers() == 1; }));
  // This client sends a complete request at once, yet must wait: the server handles one connection
  // at a time and is still reading the idle one.
  const int queued = testing::connect_loopback(port_);
  ASSERT_GE(queued, 0);
  ASSERT_TRUE(testing::send_all(queued, get_request("/health")));

  clock_.advance(9s);
  char byte;
  // With MSG_DONTWAIT, -1 means that nothing has arrived; a connection closed by the server would
  // give 0 instead.
  EXPECT_EQ(::recv(idle, &byte, 1, MSG_DONTWAIT), -1);  // still open, nothing sent
  EXPECT_EQ(::recv(queued, &byte, 1, MSG_DONTWAIT), -1);

  // 9 s and 1 s make the full ten, so the timer fires now. Closing the idle connection frees the
  // server for the queued one.
  clock_.advance(1s);
  EXPECT_EQ(testing::read_to_end(idle), "");  // closed unanswered
  const testing::RawAnswer answer{testing::read_to_end(queued)};
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.body(), R"({"status":"ok"})");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  ::close(idle);
  ::close(queued);
}

// The padding value alone is 9 * 1024 = 9216 bytes, over the limit of 8192 before the other header
// lines are counted.
TEST_F(ReplayServerTest, AHeadOverEightKibibytesGetsNoAnswer) {
  const auto big =
      testing::raw_exchange(port_, get_request("/health", "X-Pad: " + std::string(9 * 1024, 'p') + "\r\n"));
  EXPECT_NE(big.status(), 200) << big.raw.substr(0, 80);
  // The server goes on with the next client.
  EXPECT_EQ(testing::raw_exchange(port_, get_request("/health", "", "POST")).body(), R"({"status":"ok"})");
}

}  // namespace
}  // namespace kestro::diagnostics
