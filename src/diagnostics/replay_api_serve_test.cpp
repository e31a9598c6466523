// The replay API of the built program: `serve` runs in a network namespace
// of this test's own, so the fixed port 9876 is free (or taken by the test
// alone) and no developer's running instance answers instead.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/json/record.h"
#include "diagnostics/replay_api.h"
#include "observability/traces.h"
#include "tests/support/net_namespace.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/served_program.h"

namespace kestro::diagnostics {
namespace {

using testing::get_request;
using testing::raw_exchange;
using testing::RawAnswer;

constexpr int kPort = kReplayApiPort;
// A TEST-NET-1 address given to the namespace's loopback interface: a peer
// that reaches the server over loopback without a 127. address.
constexpr const char* kForeignPeer = "192.0.2.1";

constexpr std::string_view kInsertTraceSql =
    "INSERT INTO traces (trace_id, session_id, intent, model_id, status, started_at) "
    "VALUES (?1, 's', 'CHAT', 'm', 'COMPLETED', ?2)";

class ReplayApiServeTest : public ::testing::Test {
 protected:
  // Before any test starts a thread: the namespace is the main thread's.
  static void SetUpTestSuite() {
    Status entered = testing::enter_new_network_namespace();
    if (entered) entered = testing::add_loopback_address(std::string(kForeignPeer) + "/32");
    skip_reason_ = entered ? "" : entered.error().message;
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << skip_reason_;
  }
  static std::string skip_reason_;
};

std::string ReplayApiServeTest::skip_reason_;

void store_trace(const db::DbPool& pool, const std::string& id, const std::string& started_at) {
  auto connection = pool.acquire();
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->execute(kInsertTraceSql, id, started_at));
}

// 51 traces t00..t50 a minute apart (t50 the newest), hops and audit rows on
// t50, and two older traces: "abc%20d" and "bare" (no hops, no audit).
void store_traces(const db::DbPool& pool) {
  for (int i = 0; i <= 50; ++i) {
    char id[8];
    char started[32];
    std::snprintf(id, sizeof id, "t%02d", i);
    std::snprintf(started, sizeof started, "2026-12-01 10:%02d:00", i);
    store_trace(pool, id, started);
  }
  store_trace(pool, "abc%20d", "2026-11-01 09:00:00");
  store_trace(pool, "bare", "2026-11-01 09:00:00");
  // hop_id order (2, 1) differs from hop_seq order (0, 1).
  observability::write_trace_hop(pool, "t50", 1, "COMPLETED", "not json");
  observability::write_trace_hop(pool, "t50", 0, "INTENT_CLASSIFIED",
                                 R"({"hop_type":"INTENT_CLASSIFIED","b":1,"a":2})");
  observability::audit_prompt(pool, "t50", "user", "question", std::nullopt, std::nullopt);
  observability::audit_prompt(pool, "t50", "assistant", "answer", std::nullopt, std::vector<std::int64_t>{3, 1});
}

RawAnswer get(const std::string& target, const std::string& headers = "") {
  return raw_exchange(kPort, get_request(target, headers));
}

json::Value json_body(const RawAnswer& answer) {
  auto parsed = json::parse(answer.body());
  EXPECT_TRUE(parsed) << answer.raw;
  return parsed ? std::move(*parsed) : json::Value();
}

TEST_F(ReplayApiServeTest, ServesTheStoredTracesToLoopbackCallersThatNameIt) {
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  store_traces(*pool);
  ASSERT_TRUE(program.wait_for_log("[diagnostics] Replay API listening on http://127.0.0.1:9876"));

  // The 50 newest by start, pretty, keys sorted at every depth: the body is
  // its own parse written again.
  const RawAnswer list = get("/v1/diagnostics/traces");
  const json::Value traces = json_body(list);
  ASSERT_EQ(traces.size(), 50u);
  EXPECT_EQ(traces[0]["trace_id"], "t50");
  EXPECT_EQ(traces[49]["trace_id"], "t01");
  EXPECT_EQ(list.body(), traces.dump_pretty());

  const RawAnswer health = raw_exchange(kPort, get_request("/health", "Content-Length: 2\r\n", "POST") + "{}");
  EXPECT_EQ(health.body(), R"({"status":"ok"})");
  EXPECT_EQ(health.body().size(), 15u);

  for (const char* target : {"/v1/diagnostics/traces?x=1", "/v1/diagnostics/traces/"}) {
    SCOPED_TRACE(target);
    const RawAnswer unmatched = get(target);
    EXPECT_EQ(unmatched.status(), 200);
    EXPECT_EQ(json_body(unmatched)["error"], "Not Found");
    EXPECT_EQ(json_body(unmatched)["endpoints"].size(), 3u);
  }
  EXPECT_EQ(get("/v1/diagnostics/trace/").body(), R"({"error":"trace not found","trace_id":""})");
  EXPECT_EQ(json_body(get("/v1/diagnostics/trace/abc%20d"))["trace"]["trace_id"], "abc%20d");

  const RawAnswer exported = get("/v1/diagnostics/trace/t50");
  const json::Value t50 = json_body(exported);
  EXPECT_EQ(exported.body(), t50.dump_pretty());
  ASSERT_EQ(t50["hops"].size(), 2u);
  EXPECT_EQ(t50["hops"][0]["hop_seq"], 0);
  EXPECT_EQ(t50["hops"][0]["payload"].dump(), R"({"a":2,"b":1,"hop_type":"INTENT_CLASSIFIED"})");
  EXPECT_EQ(t50["hops"][1]["hop_seq"], 1);
  EXPECT_TRUE(t50["hops"][1]["payload"].is_null());
  ASSERT_EQ(t50["audit"].size(), 2u);
  EXPECT_EQ(t50["audit"][1]["rag_chunk_ids"], "[3,1]");

  const std::string bare = get("/v1/diagnostics/trace/bare").body();
  EXPECT_NE(bare.find("\"hops\": []"), std::string::npos) << bare;
  EXPECT_NE(bare.find("\"audit\": []"), std::string::npos) << bare;

  for (const char* target :
       {"/health", "/v1/diagnostics/traces", "/v1/diagnostics/trace/t50", "/v1/diagnostics/trace/none", "/elsewhere"}) {
    SCOPED_TRACE(target);
    const RawAnswer answer = get(target);
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
  }

  // A peer off 127., and a page whose host name resolved to 127.0.0.1.
  const RawAnswer foreign = raw_exchange(kPort, get_request("/health"), kForeignPeer);
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(foreign.body(), "Forbidden");
  const RawAnswer rebound = get("/v1/diagnostics/traces", "Host: rebind.example:9876\r\n");
  EXPECT_EQ(rebound.status(), 403);
  EXPECT_EQ(rebound.body(), "Forbidden");
  for (const char* host : {"Host: localhost:9876\r\n", "Host: 127.0.0.1:9876\r\n", ""}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(get("/health", host).body(), R"({"status":"ok"})");
  }
}

TEST_F(ReplayApiServeTest, APortAlreadyTakenIsOneWarningAndTheProgramServesOn) {
  // Taken the way another program would hold it (its own listener).
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(kPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  ASSERT_TRUE(program.wait_for_log("[diagnostics] Failed to bind 127.0.0.1:9876 — "));
  const auto answer = program.invoke("config_get", R"({"key":"node_id"})");
  EXPECT_EQ(answer.exit_code, 0) << answer.out;
  EXPECT_EQ(testing::occurrences(program.log_text(), "[diagnostics] Failed to bind 127.0.0.1:9876 — "), 1u);
  EXPECT_EQ(testing::occurrences(program.log_text(), "Replay API listening"), 0u);
  ::close(holder);
}

}  // namespace
}  // namespace kestro::diagnostics
