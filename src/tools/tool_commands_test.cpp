// list_tools and python_exec through the real dispatcher in process, and
// through the built program (`kestro_desktop invoke` from fresh folders).
#include "tools/tool_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app_state/app_state.h"
#include "tests/support/command_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::tools {
namespace {

namespace fs = std::filesystem;

// Runs both commands through the harness's dispatcher, with one AppState that the test and the
// commands share. A test drives the refusals from outside: it opens or locks the vault session on
// state_->governor and sets data_dir_error_ to make the resolver fail.
class ToolCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.app().state().manage(state_);
    // The resolver captures the fixture and reads data_dir_error_ at each call, so a test can
    // switch the failure on and off after registration.
    ASSERT_TRUE(register_tool_commands(harness_.commands(), [this]() -> Result<fs::path> {
      if (data_dir_error_) return fail(*data_dir_error_);
      return fs::path("/home/u/.local/share/com.kestro.desktop");
    }));
  }
  std::string exec(std::string code) {
    // The code travels as a JSON string built by dump(), which escapes quotes and other special
    // characters in it.
    return harness_.answer("python_exec", json::Value(json::Object{{"code", std::move(code)}}).dump());
  }

  testing::CommandHarness harness_;
  std::shared_ptr<app_state::AppState> state_ = std::make_shared<app_state::AppState>();
  std::optional<std::string> data_dir_error_;
};

TEST_F(ToolCommandsTest, PythonExecRefusesInItsOrderAndNeverRuns) {
  const std::string unavailable = "ERR: " + std::string(kPythonUnavailable);
  // No session is open yet, and even code over the limit gets the vault refusal, which shows that
  // the vault check comes before the size test.
  EXPECT_EQ(exec(""), "ERR: " + std::string(governor::kAuthRequired));
  EXPECT_EQ(exec(std::string(100001, 'x')), "ERR: " + std::string(governor::kAuthRequired));

  governor::open_vault_session(state_->governor);
  EXPECT_EQ(exec(""), unavailable);
  // The limit is inclusive: 100000 bytes pass the size test and reach the final refusal, 100001 do
  // not.
  EXPECT_EQ(exec(std::string(100000, 'x')), unavailable);
  EXPECT_EQ(exec(std::string(100001, 'x')), "ERR: " + std::string(kPythonTooLong));
  EXPECT_EQ(exec("import os; os.system('touch /tmp/x')"), unavailable);

  data_dir_error_ = "no home folder";
  // The code is too long here as well, so the resolver's error coming back proves that the data
  // folder is asked for before the size is tested.
  EXPECT_EQ(exec(std::string(100001, 'x')), "ERR: VAULT_ROOT_ERR: no home folder");
  data_dir_error_.reset();

  // A session that was opened and then locked gives kVaultLocked, unlike the kAuthRequired of a
  // state where none was opened.
  governor::lock_vault_session(state_->governor);
  EXPECT_EQ(exec(""), "ERR: " + std::string(governor::kVaultLocked));
}

// `kestro_desktop invoke` with private folders: exit code and standard output.
std::pair<int, std::string> invoke(const testing::TempDir& home, const std::string& command, const std::string& args) {
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  // Replaces whatever mode the umask left with 0700, since XDG_RUNTIME_DIR has to be accessible to
  // its owner alone.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()},
                                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                                 {"XDG_CACHE_HOME", (home / "cache").string()},
                                                                 {"XDG_RUNTIME_DIR", runtime.string()}};
  auto run = testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env);
  // Only one line end is taken off, so extra blank lines in the output would still fail an exact
  // comparison.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return {run.exit_code, run.out};
}

TEST(ToolCommandsInvoke, ListToolsAndPythonExecOnFreshFolders) {
  testing::TempDir home;
  const auto [code, out] = invoke(home, "list_tools", "{}");
  ASSERT_EQ(code, 0) << out;
  auto listed = json::parse(out);
  ASSERT_TRUE(listed) << out;
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->size(), 8u);
  std::set<std::string> ids;
  std::set<std::string> sensitive;
  for (const auto& tool : *listed->if_array()) {
    ASSERT_TRUE(tool.is_object());
    // Exactly three members, together with the three typed lookups below, rule out any further key
    // in a listed tool.
    ASSERT_EQ(tool.size(), 3u) << tool.dump();
    ASSERT_TRUE(tool["id"].is_string() && tool["description"].is_string() && tool["sensitive"].is_bool());
    ids.insert(std::string(*tool["id"].as_str()));
    if (*tool["sensitive"].as_bool()) sensitive.insert(std::string(*tool["id"].as_str()));
  }
  // Comparing sets leaves the listing order open. Eight entries were counted above and eight
  // distinct ids are expected here, so a duplicate cannot hide.
  EXPECT_EQ(ids, (std::set<std::string>{"web_search", "vault_search", "system_health", "vault_stats",
                                        "vault_list_folders", "fs_read", "fs_write", "vault_lock"}));
  EXPECT_EQ(sensitive, (std::set<std::string>{"fs_read", "fs_write", "vault_lock"}));

  // Each invoke is a process of its own and starts without a vault session. The refusal arrives as
  // plain text with exit code 1, without the "ERR: " prefix that the harness answers carry.
  EXPECT_EQ(invoke(home, "python_exec", R"({"code":""})"), std::make_pair(1, std::string(governor::kAuthRequired)));
}

}  // namespace
}  // namespace kestro::tools
