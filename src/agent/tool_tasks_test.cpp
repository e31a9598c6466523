#include "agent/tool_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "base/json/record.h"
#include "base/progress.h"
#include "core/web-search/shared_client.h"
#include "query/orchestrator/orchestrator.h"
#include "shell/app_handle_paths.h"
#include "tests/support/embed_test_world.h"

namespace kestro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using testing::EmbedWorld;

std::string tool_outcome(const Result<std::string>& r) { return r ? *r : "ERR: " + r.error().message; }

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The executor's world with the app state that start-up registers: its
// orchestrator built in start form, the vault root being the data folder
// under a temporary XDG_DATA_HOME.
struct ToolWorld {
  ToolWorld() {
    fs::create_directories(*root());
    auto state = std::make_shared<app_state::AppState>();
    state->orchestrator->orchestrator = query::start_orchestrator(world.app);
    world.app.state().manage(state);
  }
  static std::optional<fs::path> root() {
    auto dir = shell::app_data_dir();
    return dir ? std::optional<fs::path>(*dir) : std::nullopt;
  }
  // The tool_outcome and what the attempt wrote to standard output.
  std::pair<std::string, std::string> run(const std::string& type, std::optional<std::string> payload) {
    ::testing::internal::CaptureStdout();
    std::string result = tool_outcome(world.run(world.task(std::move(payload), type)));
    return {result, ::testing::internal::GetCapturedStdout()};
  }
  kestro::testing::TempDir home;
  kestro::testing::ScopedEnv xdg{"XDG_DATA_HOME", home.path().string()};
  EmbedWorld world;
};

TEST(FsReadTask, ReadsATextFileUnderTheDataFolderAndBlocksEverythingOutsideIt) {
  ToolWorld w;
  const fs::path root = fs::canonical(*ToolWorld::root());
  ASSERT_EQ(root.filename(), "com.kestro.desktop");
  write_file(root / "note.txt", "hello vault");
  write_file(w.home.path() / "outside.txt", "secret");
  fs::create_directories(root.parent_path() / "com.kestro.desktop2");
  write_file(root.parent_path() / "com.kestro.desktop2" / "twin.txt", "twin");
  fs::create_symlink(w.home.path() / "outside.txt", root / "link.txt");
  write_file(root / "exact.txt", std::string(1000000, 'a'));
  write_file(root / "over.txt", std::string(1000001, 'a'));
  write_file(root / "latin1.txt", "caf\xe9");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directories(root / "sub");

  // A file under the root, the payload trimmed: its text, the path line and the bytes line.
  auto [text, out] = w.run("fs_read", "  " + (root / "note.txt").string() + "\n");
  EXPECT_EQ(text, "hello vault");
  EXPECT_EQ(out, "[TOOL:fs_read] task=task-1 path_len=" + std::to_string((root / "note.txt").native().size()) +
                     "\n[TOOL:fs_read] task=task-1 bytes_read=11\n");

  const std::string up = (root / ".." / "outside.txt").string();
  const std::string link = (root / "link.txt").string();
  const std::string twin = (root.parent_path() / "com.kestro.desktop2" / "twin.txt").string();
  int task = 1;
  for (const std::string& blocked : {up, link, twin}) {
    auto [result, line] = w.run("fs_read", blocked);
    EXPECT_EQ(result,
              "ERR: TOOL_ERR: fs_read path traversal blocked \u2014 '" + blocked + "' is outside vault boundary");
    EXPECT_EQ(line, "[TOOL:fs_read] BLOCKED task=task-" + std::to_string(++task) +
                        " path_len=" + std::to_string(blocked.size()) + "\n");
  }

  struct Case {
    std::optional<std::string> payload;
    std::string expected;
  } cases[] = {
      {(root / "exact.txt").string(), std::string(1000000, 'a')},
      {(root / "over.txt").string(), "ERR: TOOL_ERR: fs_read file exceeds 1MB read limit"},
      {(root / "latin1.txt").string(), "ERR: TOOL_ERR: fs_read cannot read file: stream did not contain valid UTF-8"},
      {(root / "pipe").string(), "ERR: TOOL_ERR: fs_read cannot read file: not a regular file"},
      {(root / "sub").string(), "ERR: TOOL_ERR: fs_read cannot read file: not a regular file"},
      {(root / "missing.txt").string(), "ERR: TOOL_ERR: fs_read cannot resolve path '" +
                                            (root / "missing.txt").string() + "': No such file or directory"},
      {"  \t", "ERR: TOOL_ERR: fs_read requires a file path in payload"},
      {std::nullopt, "ERR: TOOL_ERR: fs_read requires a file path in payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.run("fs_read", c.payload).first, c.expected) << c.payload.value_or("(none)");
  }
  // fs_read records no step.
  EXPECT_TRUE(w.world.events->lines().empty());
}

TEST(FsReadTask, RefusesTheProgramsKeysAndDatabaseInTheDataFolder) {
  ToolWorld w;
  const fs::path root = fs::canonical(*ToolWorld::root());
  fs::create_directories(root / "backend-data");
  for (const char* name : {"credential-store", "backend-data/.jwt_secret", "backend-data/local.db", "kestro.db",
                           "kestro.db-wal", "kestro.db-shm", "kestro.db.bak"}) {
    write_file(root / name, "secret");
  }
  fs::create_symlink(root / "credential-store", root / "innocent.txt");
  write_file(root / "notes.txt", "plain");
  int task = 0;
  for (const fs::path& refused :
       {root / "credential-store", root / "backend-data" / ".jwt_secret", root / "backend-data" / "local.db",
        root / "kestro.db", root / "kestro.db-wal", root / "kestro.db-shm", root / "kestro.db.bak",
        root / "innocent.txt", root / "backend-data" / ".." / "credential-store"}) {
    auto [result, line] = w.run("fs_read", refused.string());
    EXPECT_EQ(result,
              "ERR: TOOL_ERR: fs_read refused \u2014 '" + refused.string() + "' holds the program's keys or database");
    EXPECT_EQ(line, "[TOOL:fs_read] BLOCKED task=task-" + std::to_string(++task) +
                        " path_len=" + std::to_string(refused.native().size()) + "\n");
  }
  EXPECT_EQ(w.run("fs_read", (root / "notes.txt").string()).first, "plain");
}

// The tool lines are progress lines: where a mode sends those (invoke, to
// standard error), they go too, and nothing reaches standard output.
TEST(FsReadTask, ItsLinesFollowTheProgressStreams) {
  ToolWorld w;
  const fs::path note = fs::canonical(*ToolWorld::root()) / "note.txt";
  write_file(note, "hello");
  std::FILE* lines = std::tmpfile();
  ASSERT_NE(lines, nullptr);
  std::pair<std::string, std::string> run;
  {
    progress::StreamScope scope(lines, lines);
    run = w.run("fs_read", note.string());
  }
  EXPECT_EQ(run, (std::pair<std::string, std::string>{"hello", ""}));
  std::rewind(lines);
  std::string written(256, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), lines));
  std::fclose(lines);
  EXPECT_EQ(written,
            "[TOOL:fs_read] task=task-1 path_len=" + std::to_string(note.native().size()) +
                "\n[TOOL:fs_read] task=task-1 bytes_read=5\n");
}

TEST(ToolTasks, WithoutAVaultRootNeitherToolRunsAndPythonExecNeverRunsCode) {
  EmbedWorld world;
  // No app state: no orchestrator, no vault root.
  EXPECT_EQ(tool_outcome(world.run(world.task("/etc/hostname", "fs_read"))),
            "ERR: TOOL_ERR: fs_read vault boundary not configured");
  EXPECT_EQ(tool_outcome(world.run(world.task("print(1)", "python_exec"))), "ERR: TOOL_ERR: vault_root not configured");
  EXPECT_EQ(tool_outcome(world.run(world.task("", "python_exec"))),
            "ERR: TOOL_ERR: python_exec requires code in payload");
  EXPECT_TRUE(world.events->lines().empty());

  ToolWorld w;
  EXPECT_EQ(w.run("python_exec", " print(1) ").first,
            "ERR: PYTHON_EXEC: Python execution is not available in this build");
  EXPECT_EQ(w.world.events->lines(),
            (std::vector<std::string>{R"(task-progress {"maxSteps":10,"step":1,"taskId":"task-1"})"}));
  EXPECT_EQ(w.world.count("SELECT step_index FROM task_queue WHERE id = 'task-1'"), 1);
  EXPECT_EQ(w.run("python_exec", std::nullopt).first, "ERR: TOOL_ERR: python_exec requires code in payload");
}

// The executor's world with an orchestrator whose web-search client asks a
// fake Brave (the other providers sit on a closed port) and whose
// temperature sensors lie under a folder of the test.
struct SearchWorld {
  SearchWorld() {
    web_search::SearchEndpoints endpoints;
    endpoints.brave_api = brave.url();
    endpoints.searxng_instances = {"http://127.0.0.1:9"};
    endpoints.duckduckgo_lite = "http://127.0.0.1:9";
    client = std::make_shared<web_search::SharedWebSearchClient>(
        web_search::new_web_search_client("token", endpoints, world.clock));
    state->orchestrator->orchestrator = std::make_shared<query::QueryOrchestrator>(
        std::nullopt, client, query::default_intent_rules(), platform::ThermalSensors(sys.path()));
    world.app.state().manage(state);
  }
  void answer(const std::string& title, const std::string& snippet) {
    brave.route("GET", "/res/v1/web/search",
                FakeResponse::json(fmt::format(
                    R"({{"web":{{"results":[{{"title":{},"url":"https://a.example/","description":{}}}]}}}})",
                    json::write(title), json::write(snippet))));
  }
  query::QueryOrchestrator& orchestrator() { return *state->orchestrator->orchestrator; }
  std::pair<std::string, std::string> run(const TaskRun& task) {
    ::testing::internal::CaptureStdout();
    std::string result = tool_outcome(world.run(task));
    return {result, ::testing::internal::GetCapturedStdout()};
  }
  std::string text(const std::string& sql) {
    auto c = world.db.connection();
    auto row = c->query_one(sql);
    return row && *row ? (*row)->text((*row)->columns().front()).value_or("(null)") : "(none)";
  }

  kestro::testing::TempDir sys;
  FakeHttpServer brave;
  EmbedWorld world;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  std::shared_ptr<web_search::SharedWebSearchClient> client;
};

TEST(WebSearchTask, ChecksTheQueryAndRecordsEachSuccessfulSearchOnce) {
  SearchWorld w;
  w.answer("A", "first");
  struct Case {
    std::optional<std::string> payload;
    std::string expected;
  } refused[] = {
      {std::string(501, 'q'), "ERR: TOOL_ERR: web_search query too long (501 chars, max 500)"},
      {" " +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "\u00e9";
             return s;
           }() +
           " ",
       "ERR: TOOL_ERR: web_search query too long (600 chars, max 500)"},
      {" \t\n", "ERR: TOOL_ERR: web_search requires a non-empty query"},
      {std::nullopt, "ERR: TOOL_ERR: web_search requires a non-empty query"},
  };
  for (const auto& c : refused) {
    auto [result, out] = w.run(w.world.task(c.payload, "web_search"));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(w.brave.requests().empty());
  EXPECT_TRUE(w.world.events->lines().empty());

  const std::string expected = R"([{"title":"A","url":"https://a.example/","snippet":"first"}])";
  const TaskRun task = w.world.task("  " + std::string(500, 'q') + " ", "web_search");
  auto [result, out] = w.run(task);
  EXPECT_EQ(result, expected);
  EXPECT_EQ(out, fmt::format("[TOOL:web_search] task={0} query_len=500\n[TOOL:web_search] task={0} result_bytes={1}\n",
                             task.id, expected.size()));
  EXPECT_EQ(w.world.events->lines(),
            (std::vector<std::string>{R"(task-progress {"maxSteps":10,"step":1,"taskId":")" + task.id + R"("})"}));
  const std::string record =
      "SELECT source_path || ' ' || filename || ' ' || size_bytes || ' ' || hash_blake3 || ' ' || "
      "is_deleted FROM documents";
  EXPECT_EQ(w.text(record), "WEB_SEARCH:" + std::string(500, 'q') + " web_search_" + task.id + ".json " +
                                std::to_string(expected.size()) + " ws-" + task.id + " 0");
  EXPECT_NE(w.brave.requests().front().target.find("q=" + std::string(500, 'q')), std::string::npos)
      << w.brave.requests().front().target;

  // A retry of the same task searches again and adds no second record.
  w.world.clock.advance(3s);
  EXPECT_EQ(w.run(task).first, expected);
  EXPECT_EQ(w.world.count("SELECT COUNT(*) FROM documents"), 1);
  // The cache of the question path is neither read nor written.
  EXPECT_EQ(w.world.count("SELECT COUNT(*) FROM web_search_cache"), 0);

  // Within the search quota: the rate-limit message as it stands.
  EXPECT_EQ(
      w.run(w.world.task("again", "web_search")).first,
      "ERR: TOOL_ERR: web_search failed \u2014 RATE_LIMIT_ERROR: search quota exhausted \u2014 retry in a moment");
  // Any other provider failure is wrapped.
  w.world.clock.advance(3s);
  w.brave.route("GET", "/res/v1/web/search", FakeResponse::text("down", 500));
  const std::string failed = w.run(w.world.task("broken", "web_search")).first;
  EXPECT_TRUE(failed.starts_with("ERR: TOOL_ERR: web_search failed \u2014 WEB_SEARCH_ERR: ")) << failed;
  EXPECT_EQ(w.world.count("SELECT COUNT(*) FROM documents"), 1);
}

TEST(WebSearchTask, HoldsTheClientsLockNotTheOrchestratorsForTheWholeSearch) {
  SearchWorld w;
  auto gate = std::make_shared<kestro::testing::Gate>();
  FakeResponse held =
      FakeResponse::json(R"({"web":{"results":[{"title":"T","url":"https://t.example/","description":"d"}]}})");
  held.hold = gate;
  w.brave.route("GET", "/res/v1/web/search", held);
  const TaskRun task = w.world.task("slow search", "web_search");
  auto search = std::async(std::launch::async, [&] { return tool_outcome(w.world.run(task)); });
  w.brave.wait_for_requests(1);
  EXPECT_TRUE(w.client->locked());
  {
    std::unique_lock lock(w.state->orchestrator->mu, std::try_to_lock);
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_EQ(query::classify_meta_intent(w.orchestrator(), "what can you do"), query::QueryIntent::kGroundTruth);
  }
  gate->release();
  EXPECT_EQ(search.get(), R"([{"title":"T","url":"https://t.example/","snippet":"d"}])");
  EXPECT_FALSE(w.client->locked());
}

TEST(RouteModelProbe, AnyOtherTypeAnswersTheRouteModelAndMakesItCurrent) {
  SearchWorld w;
  struct Case {
    std::string type;
    std::optional<std::string> payload;
    std::string model;
  } cases[] = {
      {"Planning", "what can you do", "GROUND_TRUTH_INJECTION"},
      {"embed_document", "tell me about the weather in Paris", "llama3.1:8b"},
      {"what time is it", std::nullopt, "llama3.1:8b"},
  };
  for (const auto& c : cases) {
    const TaskRun task = w.world.task(c.payload, c.type);
    EXPECT_EQ(w.run(task).first, c.model) << c.type;
    EXPECT_EQ(w.orchestrator().current_route_model(), c.model);
    EXPECT_EQ(w.world.count("SELECT step_index FROM task_queue WHERE id = '" + task.id + "'"), 2);
    EXPECT_EQ(w.world.events->lines().back(),
              R"(task-progress {"maxSteps":10,"step":2,"taskId":")" + task.id + R"("})");
  }
  // A sensor above 80 degrees: the small model, whatever the question.
  fs::create_directories(w.sys.path() / "class/thermal/thermal_zone0");
  write_file(w.sys.path() / "class/thermal/thermal_zone0/temp", "80500\n");
  EXPECT_EQ(w.run(w.world.task("what can you do", "Planning")).first, "qwen2.5:3b");
  EXPECT_EQ(w.orchestrator().current_route_model(), "qwen2.5:3b");
  EXPECT_EQ(w.orchestrator().previous_route_model(), "llama3.1:8b");
  EXPECT_TRUE(w.brave.requests().empty());
}

}  // namespace
}  // namespace kestro::agent
