// The workstation commands through the built program: the probes by an
// in-process invoke, the factory reset and the node reset sent to a running
// serve, which then ends with the command's code, and the next start that
// finds a fresh database. Every run has a private home of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/json/record.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::system {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ServedProgram;
using testing::ServeOptions;

constexpr const char* kProbeRow = R"({"key":"erase_probe","value":"before"})";
constexpr const char* kProbeKey = R"({"key":"erase_probe"})";
const std::string kSentinelLine = "[ERASE] Sentinel written \u2014 DB will be wiped on next boot.";

// Matches the data folder that the private home gives the program; the sentinel and the
// companion's store are looked up below it.
fs::path app_dir(const testing::TempDir& home) { return home / "data" / "com.kestro.desktop"; }

// The members of an answer object, in the order written.
std::vector<std::string> keys_of(const std::string& answer) {
  // An answer that is not an object gives an empty list, so the caller's comparison fails with a
  // readable difference instead of a crash.
  std::vector<std::string> keys;
  auto parsed = json::parse_keeping_order(answer);
  if (!parsed || !parsed->is_object()) return keys;
  for (const auto& member : *parsed->if_object()) keys.push_back(member.first);
  return keys;
}

// Runs both probes on the real machine, so it checks key order and ranges rather than exact
// figures. Only the model's readiness is fixed, through the fake servers.
TEST(SystemProbesProgram, HealthAndReadinessAnswerTheirKeysInOrder) {
  testing::TempDir home;
  FakeHttpServer ollama;
  ollama.route("GET", "/api/tags", FakeResponse::json(R"({"models":[{"name":"gemma4:e2b"}]})"));
  FakeHttpServer llama;
  llama.route("GET", "/health", FakeResponse::json("{}"));
  auto env = testing::private_home_env(home.path(), "file");
  env["OLLAMA_HOST"] = ollama.url();
  env["LLAMA_SERVER_URL"] = llama.url();
  // The same name as in the fake tag list above; this match is what the check for
  // `bootstrap_model_ready` being true relies on.
  env["KESTRO_MODEL"] = "gemma4:e2b";

  auto health = testing::run_program(testing::kestro_desktop_path(), {"invoke", "get_system_health", "{}"}, env);
  ASSERT_EQ(health.exit_code, 0) << health.out << health.err;
  auto parsed = json::parse(health.out);
  ASSERT_TRUE(parsed) << health.out;
  EXPECT_EQ(keys_of(health.out), (std::vector<std::string>{"cpu_usage", "ram_usage", "status"}));
  for (const char* figure : {"cpu_usage", "ram_usage"}) {
    // A figure that is not a number becomes -1 and so fails the range check below.
    const double value = parsed->find(figure)->as_f64().value_or(-1);
    EXPECT_TRUE(value >= 0 && value <= 100) << figure << " " << value;
  }
  const std::string status(parsed->find("status")->as_str().value_or(""));
  EXPECT_TRUE(status == "NOMINAL" || status == "WARNING" || status == "CRITICAL") << status;

  auto ready = testing::run_program(testing::kestro_desktop_path(), {"invoke", "check_system_readiness", "{}"}, env);
  ASSERT_EQ(ready.exit_code, 0) << ready.out << ready.err;
  EXPECT_EQ(keys_of(ready.out), (std::vector<std::string>{"avx2_ok", "bootstrap_model_ready", "disk_space_ok",
                                                          "free_bytes", "gpu_tier", "ram_gb", "ram_ok", "vram_mb"}));
  EXPECT_NE(ready.out.find(R"("bootstrap_model_ready":true)"), std::string::npos) << ready.out;
}

// A running serve asked to erase: the answer, the sentinel, the log line,
// serve's own end with code 0, and a fresh database at the next start.
void erase_through_serve(const std::string& backend_url, const FakeHttpServer* backend) {
  // Shared because two programs run one after the other on this home, and the second must find
  // what the first left behind. An ASSERT that fails in this helper returns from the helper only,
  // not from the calling test.
  auto home = std::make_shared<testing::TempDir>();
  {
    // The inner scope ends this program before the next one starts on the same home.
    ServedProgram program(ServeOptions{.env = {{"BACKEND_URL", backend_url}}, .home = home});
    ASSERT_TRUE(program.serving());
    ASSERT_EQ(program.invoke("config_set", kProbeRow).exit_code, 0);
    // Proves that the row was stored and readable, so the null after the restart can only be read
    // as a wipe.
    ASSERT_EQ(program.invoke("config_get", kProbeKey).out, R"("before")");
    const auto answer = program.invoke("erase_all_data", "{}");
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(answer.out, "null");
    EXPECT_EQ(program.wait_for_exit(), 0) << program.err();
    // Has to be read between the exit and the next start, because that start removes the file.
    const std::string sentinel = testing::read_file(app_dir(*home) / ".erase_pending");
    // A UTC time with an offset of +00:00 and either no fraction or one of 3, 6 or 9 digits:
    // 2026-01-01T10:00:00.123+00:00 matches, while a trailing Z or a two-digit fraction does not.
    static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
    EXPECT_TRUE(std::regex_match(sentinel, form)) << sentinel;
    EXPECT_NE(program.log_text().find(kSentinelLine), std::string::npos) << program.log_text();
  }
  // Null when the URL refuses connections, since there are then no recorded requests to look at.
  if (backend != nullptr) {
    // A listener the program did not start gets no request, and so never
    // the run's secret.
    for (const auto& request : backend->requests()) EXPECT_NE(request.path, "/api/system/erase-local-data");
  }
  ServedProgram next(ServeOptions{.env = {}, .home = home});
  ASSERT_TRUE(next.serving());
  // The missing row answers null. Together with the vanished sentinel this shows that the start
  // wiped the database and finished the job, so a later start will not wipe again.
  EXPECT_EQ(next.invoke("config_get", kProbeKey).out, "null");
  EXPECT_FALSE(fs::exists(app_dir(*home) / ".erase_pending"));
}

// The erase must end the same way whether something answers at the backend URL or nothing does.
// The traces tell which of the two runs of the shared helper failed.
TEST(EraseProgram, ServeEndsWithCodeZeroAndTheNextStartIsFresh) {
  {
    SCOPED_TRACE("a backend answering 500");
    FakeHttpServer backend;
    backend.route("*", "/api/system/erase-local-data", FakeResponse::json("{}", 500));
    erase_through_serve(backend.url(), &backend);
  }
  {
    SCOPED_TRACE("no backend");
    erase_through_serve(testing::refused_url(), nullptr);
  }
}

TEST(EraseProgram, TheCompanionThisRunStartedIsAskedToEraseItsOwnData) {
  auto home = std::make_shared<testing::TempDir>();
  // A store of the companion's that it cannot open: only the erase request,
  // with this run's secret, makes the companion delete it.
  const fs::path store = app_dir(*home) / "backend-data" / "local.db";
  fs::create_directories(store.parent_path());
  testing::write_file(store, "not a store of the companion's");
  // A free port leaves the address without a listener, so the program starts the companion itself,
  // unlike in the tests that put a fake server there.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port());
  ServedProgram program(ServeOptions{.env = {{"BACKEND_URL", url}}, .home = home});
  ASSERT_TRUE(program.serving());
  // The erase request can only reach a companion that is up, so the test waits for the ready event
  // before it erases.
  ASSERT_TRUE(program.wait_for_err(R"("payload":{"phase":"ready","detail":"Services are running."})"))
      << program.err();
  // The file outlived the companion's start, so its absence at the end comes from the erase and
  // not from startup.
  ASSERT_TRUE(fs::exists(store));
  EXPECT_EQ(program.invoke("erase_all_data", "{}").out, "null");
  EXPECT_EQ(program.wait_for_exit(), 0) << program.err();
  EXPECT_FALSE(fs::exists(store));
}

// A failed sentinel write must abort the whole erase: the command reports the error, the row
// stays, serve goes on answering and the backend hears nothing.
TEST(EraseProgram, ASentinelThatCannotBeWrittenLeavesServeWorking) {
  auto home = std::make_shared<testing::TempDir>();
  FakeHttpServer backend;
  backend.route("*", "/api/system/erase-local-data", FakeResponse::json("{}"));
  ServedProgram program(ServeOptions{.env = {{"BACKEND_URL", backend.url()}}, .home = home});
  ASSERT_TRUE(program.serving());
  ASSERT_EQ(program.invoke("config_set", kProbeRow).exit_code, 0);
  // A directory at the sentinel's path makes opening it as a file for writing fail, which gives
  // the "Is a directory" text below.
  fs::create_directory(app_dir(*home) / ".erase_pending");
  const auto answer = program.invoke("erase_all_data", "{}");
  EXPECT_EQ(answer.exit_code, 1);
  EXPECT_EQ(answer.out, "SENTINEL_ERR: Is a directory");
  // This call needs a living serve and an intact database, so it checks both at once.
  EXPECT_EQ(program.invoke("config_get", kProbeKey).out, R"("before")");
  for (const auto& request : backend.requests()) EXPECT_NE(request.path, "/api/system/erase-local-data");
}

// No serve is running here, so each invoke is a program start of its own, and the sentinel has to
// carry the erase from one process to the next.
TEST(EraseProgram, AnInProcessInvokePrintsTheAnswerThenEnds) {
  testing::TempDir home;
  auto env = testing::private_home_env(home.path(), "file");
  env["BACKEND_URL"] = testing::refused_url();
  // The captured environment puts all the calls on the same home; without that the last call would
  // see an empty database for the wrong reason.
  const auto invoke = [&](const std::string& command, const std::string& args) {
    return testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env);
  };
  // The program's raw output keeps its line end, hence the newline in these expectations and none
  // in those on a served program's answers.
  ASSERT_EQ(invoke("config_set", kProbeRow).out, "true\n");
  const auto erased = invoke("erase_all_data", "{}");
  EXPECT_EQ(erased.exit_code, 0) << erased.err;
  EXPECT_EQ(erased.out, "null\n");
  EXPECT_TRUE(fs::exists(app_dir(home) / ".erase_pending"));
  // This invoke is itself the next start: it finds the sentinel, wipes the database, removes the
  // file and only then looks up the key.
  EXPECT_EQ(invoke("config_get", kProbeKey).out, "null\n");
  EXPECT_FALSE(fs::exists(app_dir(home) / ".erase_pending"));
}

// The node reset against the session's real keyring, in a keyring session of
// its own (the test stores and removes entries other tests would see).
TEST(ResetNodeProgram, TheRealKeyringLosesBothTokensAndTheNextStartIsFresh) {
  testing::TempDir dir;
  const fs::path outputs = dir / "outputs";
  fs::create_directories(outputs);
  // The script only records: each step leaves its output or exit code in a file under $O, and the
  // checks follow once it has ended. It polls for serve's ready line up to 1800 times at 0.1 s,
  // about three minutes, and stops early if serve dies. Tokens are stored and the backup is hashed
  // before the reset; serve is then awaited, so the second hash and the lookups see the final
  // state.
  const std::string steps = R"(
set -u
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/run"
export KESTRO_CREDENTIAL_STORE= OLLAMA_HOST=http://127.0.0.1:9 LLAMA_SERVER_HOST=http://127.0.0.1:9
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"
APP="$XDG_DATA_HOME/com.kestro.desktop"
"$KESTRO" serve >"$O/serve.out" 2>"$O/serve.err" &
serve=$!
for _ in $(seq 1 1800); do
  grep -q "kestro_desktop serving commands on" "$O/serve.out" 2>/dev/null && break
  kill -0 "$serve" 2>/dev/null || break
  sleep 0.1
done
"$KESTRO" invoke config_set '{"key":"reset_probe","value":"before"}' >"$O/set.out" 2>"$O/set.err"
printf access | secret-tool store --label=a target access-token.kestro-ai service kestro-ai username access-token
printf refresh | secret-tool store --label=r target refresh-token.kestro-ai service kestro-ai username refresh-token
secret-tool lookup target access-token.kestro-ai >/dev/null 2>&1; echo $? >"$O/access-before.code"
sha256sum "$APP/kestro.db.bak" >"$O/bak-before" 2>&1
"$KESTRO" invoke reset_node '{}' >"$O/reset.out" 2>"$O/reset.err"; echo $? >"$O/reset.code"
wait "$serve"; echo $? >"$O/serve.code"
sha256sum "$APP/kestro.db.bak" >"$O/bak-after" 2>&1
for t in access refresh; do
  secret-tool lookup target "$t-token.kestro-ai" >/dev/null 2>&1; echo $? >"$O/$t-after.code"
done
"$KESTRO" invoke config_get '{"key":"reset_probe"}' >"$O/next.out" 2>"$O/next.err"; echo $? >"$O/next.code"
)";
  auto run = testing::run_in_keyring_session(steps, dir.path(), outputs);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  auto read = [&](const char* name) { return testing::read_file(outputs / name); };
  // Fatal, because without a working serve the later files mean little; serve's error output is
  // shown as the likely cause.
  ASSERT_EQ(read("set.out"), "true\n") << read("serve.err");
  // The lookup must succeed before the reset, or the failing lookups afterwards would prove
  // nothing.
  EXPECT_EQ(read("access-before.code"), "0\n");
  EXPECT_EQ(read("reset.code"), "0\n") << read("reset.err");
  EXPECT_EQ(read("reset.out"), "null\n");
  EXPECT_EQ(read("serve.code"), "0\n") << read("serve.err");
  // secret-tool exits with 1 when it finds no matching entry.
  EXPECT_EQ(read("access-after.code"), "1\n");
  EXPECT_EQ(read("refresh-after.code"), "1\n");
  // Both hash steps also record errors, so a missing backup would leave the same message twice and
  // pass the comparison below. This check rules that out.
  EXPECT_EQ(read("bak-before").find("No such file"), std::string::npos) << read("bak-before");
  // Equal hashes mean that the reset left the database backup as it was.
  EXPECT_EQ(read("bak-before"), read("bak-after"));
  EXPECT_EQ(read("next.code"), "0\n") << read("next.err");
  EXPECT_EQ(read("next.out"), "null\n");
}

}  // namespace
}  // namespace kestro::system
