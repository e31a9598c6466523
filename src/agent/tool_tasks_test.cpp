#include "agent/tool_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/embed_test_world.h"
#include "query/orchestrator/orchestrator.h"
#include "setup/app_state.h"
#include "shell/app_handle_paths.h"

namespace kestro::agent {
namespace {

namespace fs = std::filesystem;
using testing::EmbedWorld;

std::string outcome(const Result<std::string>& r) { return r ? *r : "ERR: " + r.error().message; }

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
    auto state = std::make_shared<setup::AppState>();
    state->orchestrator->orchestrator = query::start_orchestrator(world.app);
    world.app.state().manage(state);
  }
  static std::optional<fs::path> root() {
    auto dir = shell::app_data_dir();
    return dir ? std::optional<fs::path>(*dir) : std::nullopt;
  }
  // The outcome and what the attempt wrote to standard output.
  std::pair<std::string, std::string> run(const std::string& type, std::optional<std::string> payload) {
    ::testing::internal::CaptureStdout();
    std::string result = outcome(world.run(world.task(std::move(payload), type)));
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
  EXPECT_EQ(out, "[TOOL:fs_read] task=task-1 path=" + (root / "note.txt").string() +
                     "\n[TOOL:fs_read] task=task-1 bytes_read=11\n");

  const std::string up = (root / ".." / "outside.txt").string();
  const std::string link = (root / "link.txt").string();
  const std::string twin = (root.parent_path() / "com.kestro.desktop2" / "twin.txt").string();
  int task = 1;
  for (const std::string& blocked : {up, link, twin}) {
    auto [result, line] = w.run("fs_read", blocked);
    EXPECT_EQ(result, "ERR: TOOL_ERR: fs_read path traversal blocked \u2014 '" + blocked + "' is outside vault boundary");
    EXPECT_EQ(line, "[TOOL:fs_read] BLOCKED task=task-" + std::to_string(++task) + " path=" + blocked + "\n");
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
      {(root / "missing.txt").string(),
       "ERR: TOOL_ERR: fs_read cannot resolve path '" + (root / "missing.txt").string() + "': No such file or directory"},
      {"  \t", "ERR: TOOL_ERR: fs_read requires a file path in payload"},
      {std::nullopt, "ERR: TOOL_ERR: fs_read requires a file path in payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.run("fs_read", c.payload).first, c.expected) << c.payload.value_or("(none)");
  }
  // fs_read records no step.
  EXPECT_TRUE(w.world.events->lines().empty());
}

TEST(ToolTasks, WithoutAVaultRootNeitherToolRunsAndPythonExecNeverRunsCode) {
  EmbedWorld world;
  // No app state: no orchestrator, no vault root.
  EXPECT_EQ(outcome(world.run(world.task("/etc/hostname", "fs_read"))),
            "ERR: TOOL_ERR: fs_read vault boundary not configured");
  EXPECT_EQ(outcome(world.run(world.task("print(1)", "python_exec"))), "ERR: TOOL_ERR: vault_root not configured");
  EXPECT_EQ(outcome(world.run(world.task("", "python_exec"))), "ERR: TOOL_ERR: python_exec requires code in payload");
  EXPECT_TRUE(world.events->lines().empty());

  ToolWorld w;
  EXPECT_EQ(w.run("python_exec", " print(1) ").first,
            "ERR: PYTHON_EXEC: Python execution is not available in this build");
  EXPECT_EQ(w.world.events->lines(),
            (std::vector<std::string>{R"(task-progress {"maxSteps":10,"step":1,"taskId":"task-1"})"}));
  EXPECT_EQ(w.world.count("SELECT step_index FROM task_queue WHERE id = 'task-1'"), 1);
  EXPECT_EQ(w.run("python_exec", std::nullopt).first, "ERR: TOOL_ERR: python_exec requires code in payload");
}

}  // namespace
}  // namespace kestro::agent
