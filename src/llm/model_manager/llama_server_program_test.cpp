// The whole program with the fake Ollama and the real llama-server (built by
// the setup script, serving its tiny generated model): the model setting
// commands through `invoke`, llama-server's start and keep, and the
// companion records across a crashed run. Kept few and short: each serve
// start and each llama-server start costs seconds.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "platform/process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

fs::path tiny_model() {
  const char* deps = std::getenv("KESTRO_DEPS_DIR");
  return fs::absolute(fs::path(deps != nullptr ? deps : ".deps") / "models" / "tiny-llama.gguf");
}

// The state letter of a process, or 0 once it is gone.
char process_state(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}
bool gone(int pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// The running llama-server processes whose parent is `parent`.
std::vector<int> llama_servers_of(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != "llama-server") continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class LlamaServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(build_bin_dir() / "llama-server")) << "run scripts/setup.sh";
    ASSERT_TRUE(fs::exists(tiny_model())) << "run scripts/setup.sh";
    ollama_.add_model({"tiny:1b", tiny_model(), {}});
    // The watchdog's first model round (llama-server is not up yet) stays
    // in its first pull, so only the commands start llama-server here.
    ollama_.script_every_pull({.stream = std::make_shared<ReplyStream>()});
  }
  // `warm_up`: the prompt-cache warm-up reaches llama-server; otherwise it
  // fails at once (a closed port), which keeps a busy machine's test short.
  ServeOptions options(std::shared_ptr<TempDir> home = nullptr, bool warm_up = true) const {
    return {.env = {{"OLLAMA_HOST", ollama_.host()},
                    {"LLAMA_SERVER_URL", url_},
                    {"LLAMA_SERVER_HOST", warm_up ? url_ : std::string("http://127.0.0.1:9")},
                    // Its default thread count would spin every core.
                    {"LLAMA_ARG_THREADS", "2"},
                    {"KESTRO_TEST_CLOCK_SCALE", "10"}},
            .home = std::move(home)};
  }

  FakeOllama ollama_;
  int port_ = free_port();
  std::string url_ = fmt::format("http://127.0.0.1:{}", port_);
};

constexpr const char* kReady = R"({"event":"model-ready","payload":{"model":"tiny:1b"}})";
constexpr const char* kLoading = R"({"event":"model-loading","payload":{"model":"tiny:1b"}})";

TEST_F(LlamaServerProgramTest, SetActiveModelStartsLlamaServerOnTheConfiguredPort) {
  ServedProgram program(options());
  ASSERT_TRUE(program.serving());
  const InvokeAnswer set = program.invoke("set_active_model", R"({"model":"tiny:1b"})");
  EXPECT_EQ(set.exit_code, 0);
  EXPECT_EQ(set.out, "null");
  ASSERT_TRUE(program.wait_for_err(kReady)) << program.err() << program.log_text();
  EXPECT_LT(program.err().find(kLoading), program.err().find(kReady));

  ASSERT_TRUE(program.wait_for_log("[query_rewrite] prompt cache warmed in")) << program.log_text();
  const std::string log = program.log_text();
  EXPECT_NE(log.find("[chat] system prompt cache warmed in"), std::string::npos);
  const auto args = log.find("[WATCHDOG] llama-server args: --model " + tiny_model().string());
  ASSERT_NE(args, std::string::npos) << log;
  const std::string args_line = log.substr(args, log.find('\n', args) - args);
  EXPECT_NE(args_line.find(fmt::format("--port {} --host 127.0.0.1", port_)), std::string::npos) << args_line;
  EXPECT_NE(args_line.find("--embedding"), std::string::npos);
  EXPECT_NE(log.find("[WATCHDOG] llama-server healthy (attempt "), std::string::npos);
  EXPECT_NE(log.find("/24)"), std::string::npos);

  const InvokeAnswer window = program.invoke("get_context_window", "{}");
  ASSERT_EQ(window.exit_code, 0) << window.out;
  auto reply = json::parse(window.out);
  ASSERT_TRUE(reply) << window.out;
  EXPECT_TRUE((*reply)["running"].is_number()) << window.out;
  EXPECT_EQ((*reply)["running"], (*reply)["effective"]);
  EXPECT_EQ((*reply)["model"], json::Value("tiny:1b"));
}

TEST_F(LlamaServerProgramTest, AServingLlamaServerIsKeptAndOneLeftByACrashedRunIsStopped) {
  auto first = std::make_unique<ServedProgram>(options(nullptr, /*warm_up=*/false));
  ASSERT_TRUE(first->serving());
  // The model is stored without a start; the two context-window calls start.
  ASSERT_EQ(first->invoke("config_set", R"({"key":"active_chat_model","value":"tiny:1b"})").exit_code, 0);
  for (int i = 0; i < 2; ++i) {
    const InvokeAnswer set = first->invoke("set_context_window", R"({"value":"16384"})");
    EXPECT_EQ(set.exit_code, 0);
    EXPECT_EQ(set.out, "16384");
  }
  ASSERT_TRUE(first->wait_for_err(kReady, 2)) << first->err() << first->log_text();
  ASSERT_TRUE(first->wait_for_log("[WATCHDOG] llama-server already serving tiny:1b (ctx 16384) — not restarting"))
      << first->log_text();
  EXPECT_EQ(occurrences(first->log_text(), "[WATCHDOG] llama-server args:"), 1u);
  std::vector<int> servers = llama_servers_of(first->pid());
  ASSERT_EQ(servers.size(), 1u) << "one llama-server in all";

  // Killed behind the program's back: the next call starts it again.
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  ASSERT_TRUE(first->wait_for_log("[llama-server] exited (code None)"));
  EXPECT_EQ(first->invoke("set_context_window", R"({"value":"16384"})").out, "16384");
  ASSERT_TRUE(first->wait_for_err(kReady, 3)) << first->log_text();
  EXPECT_EQ(occurrences(first->log_text(), "[WATCHDOG] llama-server args:"), 2u);
  servers = llama_servers_of(first->pid());
  ASSERT_EQ(servers.size(), 1u);
  const int left_behind = servers[0];
  ASSERT_TRUE(first->wait_for_log("[query_rewrite] warm-up failed", 2));

  // A process named llama-server that no run started.
  TempDir decoy_dir;
  fs::copy_file("/bin/sleep", decoy_dir / "llama-server");
  auto decoy = platform::ChildProcess::spawn({.program = decoy_dir / "llama-server", .args = {"300"}});
  ASSERT_TRUE(decoy);

  // A crash: no exit path runs, and the llama-server it started lives on.
  const std::shared_ptr<TempDir> home = first->home();
  first->kill();
  first.reset();
  EXPECT_FALSE(gone(left_behind));

  ServedProgram second(options(home, /*warm_up=*/false));
  ASSERT_TRUE(second.serving());
  EXPECT_EQ(second.invoke("set_context_window", R"({"value":"16384"})").out, "16384");
  ASSERT_TRUE(second.wait_for_err(kReady)) << second.err() << second.log_text();
  EXPECT_TRUE(gone(left_behind)) << "the first start stopped what the crashed run left";
  EXPECT_NE(second.log_text().find(
                fmt::format("[companions] stopped llama-server (pid {}) left by an earlier run", left_behind)),
            std::string::npos)
      << second.log_text();
  EXPECT_EQ(llama_servers_of(second.pid()).size(), 1u);
  EXPECT_FALSE(decoy->try_wait()) << "the decoy is alive at the end";
  ASSERT_TRUE(second.wait_for_log("[query_rewrite] warm-up failed"));
  (void)decoy->kill();
  decoy->wait();
}

}  // namespace
}  // namespace kestro::testing
