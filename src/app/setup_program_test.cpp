// The setup sequence in the built program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <signal.h>

#include <algorithm>
#include <regex>

#include "platform/companion_records.h"
#include "platform/credential_store.h"
#include "platform/linux/file_credential_store.h"
#include "platform/process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestro::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so it shows up as a failed text check in the
// caller, not as an error here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own home folder, fake model server and environment. Programs started one
// after another within a test share them, so the database, keys and log of one run are what the
// next one finds.
class SetupProgramTest : public ::testing::Test {
 protected:
  SetupProgramTest() {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"XDG_RUNTIME_DIR", (home / "run").string()},
           {"KESTRO_CREDENTIAL_STORE", "file"},
           {"OLLAMA_HOST", ollama.url()},
           {"BACKEND_URL", testing::refused_url()},
           {"KESTRO_MDNS_INTERFACES", "none"}};
  }
  testing::ProgramRun run(const std::vector<std::string>& args) {
    return testing::run_program(testing::kestro_desktop_path(), args, env);
  }
  fs::path app_dir() const { return home / "data" / "com.kestro.desktop"; }

  // One `serve` run: started, `during` while it serves, then stopped.
  void serve_once(const std::map<std::string, std::string>& extra, const std::function<void()>& during) {
    std::vector<std::pair<std::string, std::string>> vars;
    // A name held without a value is passed as an empty variable. The extra pairs are appended,
    // not merged, so a name in both would be listed twice.
    for (const auto& [name, value] : env) vars.emplace_back(name, value.value_or(""));
    for (const auto& pair : extra) vars.push_back(pair);
    auto child = platform::ChildProcess::spawn(
        {.program = testing::kestro_desktop_path(), .args = {"serve"}, .env = vars, .out = platform::StdStream::kPipe});
    ASSERT_TRUE(child) << child.error().message;
    platform::Fd out = child->take_stdout();
    std::string line;
    // Skips earlier output up to the serving line; rfind from position 0 can match only at the
    // start, which makes it a prefix test. An empty result also ends the loop.
    do {
      line = testing::read_line(out.get());
    } while (!line.empty() && line.rfind("kestro_desktop serving commands on", 0) != 0);
    ASSERT_FALSE(line.empty()) << "serve ended before it was serving";
    during();
    ASSERT_TRUE(child->signal(SIGTERM));
    // The wait returns once the process has ended, so a later serve_once does not overlap this
    // one; code 0 means that SIGTERM led to an orderly stop.
    EXPECT_EQ(child->wait().code, 0);
  }
  std::string invoke(const std::string& command, const std::string& args) {
    auto r = run({"invoke", command, args});
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.out << r.err;
    // Drops one trailing line break and leaves the JSON as it is, so a string result still has its
    // quotes.
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string log_text() const {
    std::string all;
    // Joins all the files in the log folder, so counts taken from the text add up over the runs.
    // The iterator throws when the folder does not exist yet.
    for (const auto& entry : fs::directory_iterator(home / "data" / "dur.ozizovid.ova" / "logs")) {
      all += read_file(entry.path());
    }
    return all;
  }

  testing::TempDir home;
  testing::FakeHttpServer ollama;
  std::map<std::string, std::optional<std::string>> env;
};

TEST_F(SetupProgramTest, ADatabaseThatDoesNotOpenStopsTheStartBeforeAnythingElseRuns) {
  auto first = run({"invoke", "db_encryption_status", "{}"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  {
    // Another well-formed vault key: the database does not open under it.
    platform::FileCredentialStore store(app_dir());
    ASSERT_TRUE(platform::keychain_set(store, "vault-key", std::string(64, 'a')));
  }
  auto served = run({"serve"});
  EXPECT_NE(served.exit_code, 0);
  const std::string error_file = read_file(home / "run" / "kestro" / "kestro-dbinit-error.log");
  ASSERT_TRUE(error_file.starts_with("db::init_db failed:\n")) << error_file;
  ASSERT_TRUE(error_file.ends_with("\n")) << error_file;
  // The fixed first line takes 20 bytes with its line break and the file ends in one more, so 21
  // bytes are not message: a 51-byte file gives substr(20, 30). An empty message gives an empty
  // string, which the next check rejects.
  const std::string message = error_file.substr(20, error_file.size() - 21);
  EXPECT_FALSE(message.empty());
  EXPECT_NE(served.err.find("DB init failed: " + message), std::string::npos) << served.err;
  EXPECT_EQ(served.out.find("serving commands"), std::string::npos) << served.out;
  // Nothing after the database open ran: the model server heard nothing.
  EXPECT_TRUE(ollama.requests().empty());
  // The stop is a crash record.
  std::string record;
  for (const auto& entry : fs::directory_iterator(home / "data" / "dur.ozizovid.ova" / "crashes")) {
    record += read_file(entry.path());
  }
  EXPECT_NE(record.find(R"("message":"DB init failed: )"), std::string::npos) << record;
  // The backend boot had begun beside it: its companion, if it was started,
  // is one this run recorded.
  platform::CompanionRecords(home / "run" / "kestro" / "companions").stop_matching("kestro-backend", true);
}

using testing::count_of;

TEST_F(SetupProgramTest, TwoStartsKeepOneNodeIdAndFollowTheStartOrder) {
  // The start-order trace is written at debug level, so the setup target is raised to debug while
  // the rest stays at info.
  env["KESTRO_LOG"] = "info,kestro_desktop::setup=debug";
  // A stored empty node id, and the file of the retired connector scheme.
  EXPECT_EQ(invoke("config_set", R"({"key":"node_id","value":""})"), "true");
  fs::create_directories(app_dir() / "connector");
  std::ofstream(app_dir() / "connector" / "local-secret") << "old";

  // The spell corrector's build and the intent-memory seeding run beside the
  // start; each run is stopped only once both have logged.
  const auto start_up_tasks_logged = [&](std::size_t runs) {
    // The log grows over both serves, so the second has to wait for two of each line; one is
    // already there from the first. The counts are lower bounds because seeding retries and may
    // log again.
    EXPECT_TRUE(testing::eventually([&] {
      const std::string log = log_text();
      return count_of(log, "[spell] corrector initialised from vault vocab") >= runs &&
             count_of(log, "[intent_memory] seeded 0 / 68") >= runs;
    })) << log_text();
  };
  std::string first_id;
  serve_once({}, [&] {
    first_id = invoke("get_node_id", "{}");
    // The quotes belong to the pattern because invoke returns JSON. A version 4 UUID starts its
    // third group with 4 and its fourth with 8, 9, a or b: 4f3a-9c01 fits there, 1f3a-9c01 does
    // not.
    EXPECT_TRUE(std::regex_match(
        first_id, std::regex(R"("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")")))
        << first_id;
    EXPECT_EQ(invoke("config_get", R"({"key":"node_id"})"), first_id);
    EXPECT_EQ(invoke("get_sync_status", "{}"), R"({"status":"disabled"})");
    start_up_tasks_logged(1);
  });
  EXPECT_FALSE(fs::exists(app_dir() / "connector" / "local-secret"));
  // The key is set for this start only, so the note about its absence is expected once in the
  // whole log.
  serve_once({{"BRAVE_API_KEY", "test-key"}}, [&] {
    EXPECT_EQ(invoke("get_node_id", "{}"), first_id);
    start_up_tasks_logged(2);
  });

  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "[peer_sync] Generated new stable node_id: "), 1u) << log;
  EXPECT_EQ(count_of(log, "BRAVE_API_KEY is not set"), 1u) << log;
  EXPECT_EQ(count_of(log, "[connector] removed legacy secret file"), 1u) << log;
  EXPECT_EQ(log.find("test-key"), std::string::npos);
  // The start-up tasks of the spell corrector and intent memory ran at each
  // start (this Ollama has no embeddings).
  EXPECT_EQ(count_of(log, "[spell] corrector initialised from vault vocab"), 2u) << log;
  EXPECT_EQ(count_of(log, "[intent_memory] decay: age_updated=Ok(0) culled_stale=Ok(0) culled_low=Ok(0)"), 2u) << log;
  EXPECT_GE(count_of(log, "[intent_memory] seeded 0 / 68 — embeddings unavailable, will retry"), 2u) << log;
  // The second start's trace, in the order of the sequence.
  const char* order[] = {"[setup] step remove_legacy_connector_secret",
                         "[setup] task run_backend_boot",
                         "[setup] state DbPool",
                         "[setup] task relay_crash_reports",
                         "[setup] state AppState",
                         "[setup] state PeerSyncState",
                         "[setup] state ModelPullLock",
                         "[setup] state SpellCorrector",
                         "[setup] task run_spell_init",
                         "[setup] task recover_interrupted_tasks",
                         "[setup] task run_ollama_watchdog",
                         "[setup] task init_local_embedder",
                         "[setup] task run_agent_scheduler",
                         "[setup] task run_intent_memory_maintenance",
                         "[setup] task check_startup_readiness",
                         "[setup] state UpdateState",
                         "[setup] task recover_stale_connectors",
                         "[setup] task run_connector_scheduler",
                         "[setup] task focus_main_window_later"};
  // SetupStatus is the first state that a full start traces, and a one-command setup does not
  // trace it, so its last occurrence marks the second serve.
  std::size_t at = log.rfind("[setup] state SetupStatus");
  ASSERT_NE(at, std::string::npos) << log;
  for (const char* step : order) {
    // Searching on from the previous match is what checks the order; steps that the list leaves
    // out may lie between two matches.
    const std::size_t next = log.find(step, at);
    ASSERT_NE(next, std::string::npos) << step << " missing or out of order";
    at = next;
  }
}

}  // namespace
}  // namespace kestro::app
