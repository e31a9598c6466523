// The safe-tool dispatcher on an encrypted test vault with sqlite-vec, the
// fixture sentence model and a manual clock; statements are traced with
// their bound values.
#include "query/tools/safe_tools.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "core/vault-engine/index/vectors.h"
#include "core/vault-engine/onnx_embed.h"
#include "core/web-search/shared_client.h"
#include "query/orchestrator/orchestrator.h"
#include "shell/dispatch.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/index_test_db.h"
#include "tests/support/temp_dir.h"
#include "vault/vault_views.h"

namespace kestro::query {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

// Every statement the pool's connections run, with its bound values written in.
struct ExpandedStatements {
  std::mutex mu;
  std::vector<std::string> sql;

  // SQLite calls this as a statement starts to run, on the thread that runs it, hence the lock
  // around the shared log. `context` is the pointer given to sqlite3_trace_v2.
  static int on_statement(unsigned, void* context, void* statement, void*) {
    auto* log = static_cast<ExpandedStatements*>(context);
    // The expanded text is allocated by SQLite and has to go back through sqlite3_free. It can be
    // null, for instance when memory runs out; the statement is then logged as an empty text and
    // still counts as run.
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    std::lock_guard lock(log->mu);
    log->sql.emplace_back(text ? text : "");
    sqlite3_free(text);
    return 0;
  }
  Status trace(db::Connection& connection) {
    // SQLite keeps `this` as the context, so the log must outlive every connection traced into it.
    if (sqlite3_trace_v2(connection.handle(), SQLITE_TRACE_STMT, &on_statement, this) != SQLITE_OK) {
      return fail(std::string("cannot trace the connection"));
    }
    return ok();
  }
  // Empties the log as it hands it out, so a result covers just the statements since the previous
  // call.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(sql, {});
  }
};

// Counts statements, not occurrences: one statement with three LIKE terms counts once. The match
// is case-sensitive.
std::size_t count_containing(const std::vector<std::string>& statements, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(
      statements.begin(), statements.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

// Builds an application around the test vault, with the model and the pool in the managed state.
// No AppState is managed, so a web search has no client until a test adds one.
class SafeToolsTest : public ::testing::Test {
 protected:
  SafeToolsTest() {
    onnx_embed::EmbeddingModelOptions options;
    // The processor check doubles as a probe: its calls are counted, and `avx2_` lets a test make
    // the embedder fail.
    options.has_avx2 = [this] {
      ++embed_requests_;
      return avx2_.load();
    };
    model_ = std::make_shared<onnx_embed::EmbeddingModel>(runtime_, std::move(options));
    app_.state().manage(model_);
    app_.state().manage(std::make_shared<db::DbPool>(db_.pool()));
    EXPECT_TRUE(vault::register_vault_view_commands(app_.commands()));
  }

  // The promise is shared because std::function needs a copyable callback and a promise can only
  // be moved. A second call of `done` would make set_value throw.
  void start(const std::string& tool, json::Value args, std::shared_ptr<std::promise<Result<std::string>>> promise,
             platform::ProcReader proc = platform::ProcReader()) {
    dispatch_safe_tool(
        app_, tools::ToolCall{tool, std::move(args)}, db_.pool(),
        [promise](Result<std::string> r) { promise->set_value(std::move(r)); }, std::move(proc));
  }
  // Folds both outcomes into one text, so a single comparison checks the kind of answer and its
  // words.
  static std::string shown(Result<std::string> r) { return r ? "OK: " + *r : "ERR: " + r.error().message; }
  // Blocks until the answer arrives. A tool that waits on the manual clock would hang here, as
  // nothing advances it; such a test calls start() and moves the clock itself.
  std::string run(const std::string& tool, json::Value args = json::Value()) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    start(tool, std::move(args), promise);
    return shown(answer.get());
  }
  static json::Value query(std::string text) { return json::Object{{"query", std::move(text)}}; }

  std::int64_t add_document(const std::string& path, bool deleted = false) {
    auto c = db_.connection();
    EXPECT_TRUE(c->execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, ?2, ?3)", path, path,
                           deleted));
    // The row id belongs to the connection that made the insert, so it is read from the same one.
    return c->last_insert_rowid();
  }
  // A failed embedding is reported and gives an empty vector, which the caller's size check then
  // catches.
  std::vector<float> embed(const std::string& text) {
    auto e = model_->run_onnx_embedding(kFixtureModelDir, text);
    EXPECT_TRUE(e) << e.error().message;
    return e.value_or(std::vector<float>{});
  }

  testing::ScopedEnv model_dir_{"KESTRO_MODEL_DIR", kFixtureModelDir.string()};
  // Declared before `db_`, whose connections write into it, so that it is built before them and
  // destroyed after them.
  ExpandedStatements statements_;
  testing::IndexDb db_{[this](db::Connection& c) { return statements_.trace(c); }};
  // Comes before the runtime, which holds its address, as the runtime comes before the handle that
  // refers to it.
  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{0, 16, &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<onnx_embed::EmbeddingModel> model_;
  std::atomic<int> embed_requests_{0};
  std::atomic<bool> avx2_{true};
};

TEST_F(SafeToolsTest, OtherNamesAndEmptyQueriesAreRefusedBeforeAnyWork) {
  // The near misses in case and leading space show that the id is compared exactly, without
  // trimming or folding.
  for (const char* name : {"Web_Search", " vault_stats", "fs_read", "fs_write", "vault_lock", ""}) {
    EXPECT_EQ(run(name, query("q")), std::string("ERR: dispatch_safe_tool: unhandled safe tool '") + name + "'");
  }
  // U+3000 is a white space outside ASCII: a trim that knew only ASCII would leave it in place,
  // and a search would start.
  const std::vector<json::Value> empty_args = {query(" \t\u3000\n "),
                                               json::Object{{"query", 42}},
                                               json::Object{{"query", nullptr}},
                                               json::Object{},
                                               json::Value("weather"),
                                               json::Value(),
                                               json::Array{json::Value("q")}};
  // Drops what the fixture's setup has logged, so the last check covers the calls below alone.
  statements_.taken();
  for (const auto& args : empty_args) {
    EXPECT_EQ(run("web_search", args), "ERR: web_search: empty query") << args.dump();
    EXPECT_EQ(run("vault_search", args), "ERR: vault_search: empty query") << args.dump();
  }
  EXPECT_EQ(embed_requests_.load(), 0);
  EXPECT_EQ(statements_.taken(), std::vector<std::string>{});
}

TEST_F(SafeToolsTest, WebSearchAnswersTheSameTrimmedQueryFromTheCache) {
  // No AppState is managed yet, so the client is null and the call is refused inline.
  EXPECT_EQ(run("web_search", query("q")), "ERR: web_search: the web-search client is not set up");

  testing::FakeHttpServer brave;
  brave.route(
      "GET", "/res/v1/web/search",
      testing::FakeResponse::json(R"({"web":{"results":[{"title":"T","url":"https://a.example/","description":")" +
                                  std::string(450, 's') + R"("}]}})"));
  web_search::SearchEndpoints endpoints;
  endpoints.brave_api = brave.url();
  // The other search services point at a loopback port, which keeps the test off the network.
  endpoints.searxng_instances = {"http://127.0.0.1:9"};
  endpoints.duckduckgo_lite = "http://127.0.0.1:9";
  auto state = std::make_shared<app_state::AppState>();
  state->orchestrator->orchestrator = std::make_shared<QueryOrchestrator>(
      std::nullopt, std::make_shared<web_search::SharedWebSearchClient>(
                        web_search::new_web_search_client("token", endpoints, clock_)));
  app_.state().manage(state);

  // The blanks are trimmed before the search, so this call and the next one both look for "q".
  const std::string first = run("web_search", query(" q "));
  ASSERT_TRUE(first.starts_with(R"(OK: [{"title":"T","url":"https://a.example/","snippet":"sss)")) << first;
  EXPECT_EQ(run("web_search", query("q")), first);
  // Two searches and one request: the second answer came from the cache.
  EXPECT_EQ(brave.requests().size(), 1u);
}

TEST_F(SafeToolsTest, VaultStatsAndFoldersAnswerAsTheirCommands) {
  const std::int64_t a = add_document("C:\\A\\x.pdf");
  add_document("C:\\A\\B\\y.pdf");
  add_document("D:\\z.txt");
  // A deleted document, which must show up neither in the counts nor among the folders.
  add_document("E:\\gone\\old.txt", true);
  db_.add_chunk(a, "one", std::nullopt);

  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto reply = promise->get_future();
  // Runs the real command, so the tool's text is compared with the command's own reply and not
  // just with a literal.
  shell::deliver_command(app_, shell::Invocation{"vault_get_stats", json::Value(json::Object{}),
                                                 [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
  const shell::Reply stats = reply.get();
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(run("vault_stats"), "OK: " + stats->dump());
  // Four documents were added and one is deleted, which leaves three.
  EXPECT_EQ(
      run("vault_stats"),
      R"(OK: {"total_documents":3,"total_chunks":1,"total_size_bytes":0,"indexed_count":0,"vec_available":true})");

  EXPECT_EQ(run("vault_list_folders"), R"(OK: ["C:\\A","D:\\"])");
}

TEST_F(SafeToolsTest, SystemHealthSamplesTwiceOneWindowApartOnTheClock) {
  testing::TempDir proc;
  // 900 of 1000 kB are available, so 10 percent of the memory is in use.
  testing::write_file(proc / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 900 kB\n");
  testing::write_file(proc / "stat", "cpu  100 0 0 100 0 0 0 0 0 0\n");
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  start("system_health", json::Value(), promise, platform::ProcReader(proc.path()));
  while (clock_.pending_timers() == 0) std::this_thread::yield();
  // The pending timer shows that the first sample has been taken, so this text reaches the second
  // one alone. The total goes from 200 to 300 and the idle part from 100 to 110: 90 of 100 ticks
  // were busy, hence 90.0 percent.
  testing::write_file(proc / "stat", "cpu  190 0 0 110 0 0 0 0 0 0\n");
  // One millisecond short of the 200 ms window: the answer must still be open, and the next
  // millisecond completes it.
  clock_.advance(std::chrono::milliseconds(199));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(shown(answer.get()), R"(OK: {"cpu_usage":90.0,"ram_usage":10.0,"status":"WARNING"})");
}

TEST_F(SafeToolsTest, VaultSearchKeepsNeighboursWithinTheDistanceNearestFirst) {
  const std::string text = "Quarterly revenue figures";
  const std::vector<float> q = embed(text);
  ASSERT_EQ(q.size(), 384u);
  // A unit vector at right angles to the query's.
  std::vector<float> u(q.size(), 0.0f);
  // Starts from the first axis, takes away its projection on `q` and scales the rest to length
  // one.
  u[0] = 1.0f;
  double qq = 0, uq = 0;
  for (std::size_t i = 0; i < q.size(); ++i) qq += double(q[i]) * q[i], uq += double(u[i]) * q[i];
  double norm = 0;
  for (std::size_t i = 0; i < q.size(); ++i) u[i] = float(u[i] - uq / qq * q[i]), norm += double(u[i]) * u[i];
  for (auto& x : u) x = float(x / std::sqrt(norm));
  // Because `u` has length one, q + d * u lies at the Euclidean distance d from `q`, whatever the
  // length of `q`.
  auto at = [&](float distance) {
    std::vector<float> v(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) v[i] = q[i] + distance * u[i];
    return v;
  };
  const std::int64_t live = add_document("/v/live.txt");
  const std::int64_t gone = add_document("/v/gone.txt", true);
  // 0.77 is kept and 0.78 dropped, which pins the limit between them. The deleted passage would be
  // nearest of all at 0.1, and the close one is added last, so the expected order can't come from
  // the order of insertion.
  db_.add_chunk(live, "edge passage", at(0.77f));
  db_.add_chunk(live, "too far passage", at(0.78f));
  db_.add_chunk(gone, "deleted passage", at(0.1f));
  db_.add_chunk(live, "close passage", at(0.5f));

  statements_.taken();
  EXPECT_EQ(run("vault_search", query("  " + text + "\n")), "OK: close passage\n\n---\n\nedge passage");
  // The absence of LIKE shows that the keyword search did not run once neighbours were found.
  EXPECT_EQ(count_containing(statements_.taken(), "LIKE"), 0u);
}

TEST_F(SafeToolsTest, VaultSearchWithoutNeighboursSearchesKeywordsLiterally) {
  const std::int64_t live = add_document("/v/notes.txt");
  const std::int64_t gone = add_document("/v/old.txt", true);
  // The chunks carry no vectors, so the vector search finds nothing and the keywords take over.
  for (const char* chunk : {"QUARTERLY numbers", "the budget memo", "revenue is up", "nothing to see", "50%_off today",
                            "50 percent, 1off", "ÄRGER im Büro"}) {
    db_.add_chunk(live, chunk, std::nullopt);
  }
  db_.add_chunk(gone, "quarterly budget revenue, deleted", std::nullopt);
  statements_.taken();

  const std::string answer = run("vault_search", query("Quarterly Budget and the Revenue"));
  ASSERT_TRUE(answer.starts_with("OK: ")) << answer;
  std::multiset<std::string> passages;
  // Cuts the answer at each separator; the multiset leaves the order of the keyword matches open
  // but would show a duplicate.
  for (std::string rest = answer.substr(4);;) {
    const std::size_t cut = rest.find(kPassageSeparator);
    passages.insert(rest.substr(0, cut));
    if (cut == std::string::npos) break;
    rest = rest.substr(cut + kPassageSeparator.size());
  }
  EXPECT_EQ(passages, (std::multiset<std::string>{"QUARTERLY numbers", "the budget memo", "revenue is up"}));
  const std::vector<std::string> traced = statements_.taken();
  ASSERT_EQ(count_containing(traced, "LIKE"), 1u);
  const std::string keyword = *std::find_if(traced.begin(), traced.end(),
                                            [](const std::string& s) { return s.find("LIKE") != std::string::npos; });
  // The words are bound in lower case, all in one statement, with a limit of five passages; a
  // filler word such as "and" is left out.
  for (const char* bound : {"'%quarterly%'", "'%budget%'", "'%revenue%'", "LIMIT 5"}) {
    EXPECT_NE(keyword.find(bound), std::string::npos) << bound << " in " << keyword;
  }
  EXPECT_EQ(keyword.find("'%and%'"), std::string::npos) << keyword;

  // With % and _ as wildcards the pattern would also match "50 percent, 1off"; the answer shows
  // that they are taken literally.
  EXPECT_EQ(run("vault_search", query("50%_off")), "OK: 50%_off today");
  // SQLite's built-in LIKE folds case for ASCII letters only, so this match needs folding that
  // knows Ä and ä.
  EXPECT_EQ(run("vault_search", query("ärger")), "OK: ÄRGER im Büro");
  statements_.taken();
  // No word of this query is worth searching for: no keyword statement runs, and the answer is an
  // empty success.
  EXPECT_EQ(run("vault_search", query("how to do it")), "OK: ");
  EXPECT_EQ(count_containing(statements_.taken(), "LIKE"), 0u);
}

TEST_F(SafeToolsTest, AnEmbedderFailureEndsTheSearch) {
  // This chunk would match by keyword, so the error below shows that the keyword search is not
  // tried after a failed embedding.
  db_.add_chunk(add_document("/v/notes.txt"), "quarterly budget", std::nullopt);
  avx2_ = false;
  statements_.taken();
  EXPECT_EQ(run("vault_search", query("quarterly budget")),
            "ERR: vault_search embed failed: ONNX unavailable: CPU lacks AVX2");
  EXPECT_EQ(statements_.taken(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestro::query
