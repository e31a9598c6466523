// The whole program with the fake Ollama: serve's watchdog and the local
// model commands through `invoke`, on the test clock scale. No Ollama
// program is started (none is installed beside the program or on PATH).
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/served_program.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotRunning =
    "Ollama is not running. Please ensure Ollama is installed and running, then restart KESTRO.";
constexpr const char* kConnecting = R"("status":"Connecting…")";

TEST(OllamaProgramTest, ModelCommandsThroughServeShareOnePullWithTheWatchdog) {
  // Ollama is not running when serve starts; llama-server answers.
  auto ollama = std::make_unique<FakeOllama>(0, FakeHttpServer::Listen::kWhenOpened);
  auto stream = std::make_shared<ReplyStream>();
  ollama->script_pull("m", {.stream = stream});
  FakeHttpServer llama;
  llama.route("GET", "/health", FakeResponse::json(R"({"status":"ok"})"));
  ServedProgram program({.env = {{"OLLAMA_HOST", ollama->host()},
                                 {"LLAMA_SERVER_URL", llama.url()},
                                 {"LLAMA_SERVER_HOST", "http://127.0.0.1:9"},
                                 {"KESTRO_TEST_CLOCK_SCALE", "10"}},
                         .home = nullptr});
  ASSERT_TRUE(program.serving());
  ASSERT_TRUE(program.wait_for_log("[WATCHDOG] ollama sidecar not found in bundle: ")) << program.log_text();
  // The alert reaches standard error on its own way, not with the log line.
  EXPECT_TRUE(program.wait_for_err(R"("kind":"MODEL_UNAVAILABLE","message":"Ollama sidecar binary missing)"))
      << program.err();

  // The first download waits for Ollama, which starts meanwhile, and pulls.
  auto first =
      std::async(std::launch::async, [&] { return program.invoke("download_bootstrap_model", R"({"model":"m"})"); });
  ASSERT_TRUE(program.wait_for_err(kConnecting)) << program.err();
  ollama->open();
  ollama->server().wait_for_requests(1);
  // The watchdog's first round finds the pull running: skipped, and it
  // starts no llama-server.
  ASSERT_TRUE(program.wait_for_log("[WATCHDOG:first-boot] pull skipped — another pull already in progress"))
      << program.log_text();
  // A second download at the same time is refused at once, without events.
  const InvokeAnswer second = program.invoke("download_bootstrap_model", R"({"model":"other"})");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "A model pull is already in progress. Please wait.");
  EXPECT_EQ(occurrences(program.err(), kConnecting), 1u);
  EXPECT_EQ(program.err().find(R"("model":"other")"), std::string::npos);

  stream->send("{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling\",\"completed\":5,\"total\":10}\n");
  stream->send("{\"status\":\"success\"}\n");
  stream->finish();
  const InvokeAnswer pulled = first.get();
  EXPECT_EQ(pulled.exit_code, 0) << pulled.out;
  EXPECT_EQ(pulled.out, "null");
  EXPECT_TRUE(program.wait_for_err(R"({"completed":0,"done":true,"model":"m","status":"success","total":0})"))
      << program.err();
  EXPECT_NE(program.err().find(R"({"completed":5,"done":false,"model":"m","status":"pulling","total":10})"),
            std::string::npos);
  EXPECT_EQ(program.log_text().find("Preparing llama-server"), std::string::npos);

  // Listing and deleting.
  ollama->add_model({"m", {}, {}, 1610612736, "2026-02-03T04:05:06Z"});
  EXPECT_EQ(program.invoke("list_local_models", "{}").out,
            R"([{"modified_at":"2026-02-03T04:05:06Z","name":"m","size_bytes":1610612736,"size_gb":1.5}])");
  EXPECT_EQ(program.invoke("launch_ollama_if_needed", "{}").out, R"({"launched":false,"running":true})");
  ollama->fail_tags(1000, 500);  // the watchdog asks too
  EXPECT_EQ(program.invoke("list_local_models", "{}").out, "[]");
  ollama->fail_tags(0);
  EXPECT_EQ(program.invoke("delete_local_model", R"({"name":"m"})").out, "null");
  EXPECT_EQ(program.invoke("delete_local_model", R"({"name":"m"})").out, "null") << "404 counts as done";
  ollama->fail_delete(1, 500);
  const InvokeAnswer refused = program.invoke("delete_local_model", R"({"name":"m"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "Ollama returned 500 Internal Server Error");

  // Ollama stops: six tries, the message as the last status and as the
  // error, and the lock is free again (the next download tries too).
  ollama.reset();
  for (int run = 1; run <= 2; ++run) {
    const InvokeAnswer failed = program.invoke("download_bootstrap_model", R"({"model":"m2"})");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, kNotRunning);
  }
  const std::string err = program.err();
  EXPECT_EQ(occurrences(err, R"("model":"m2","status":"Connecting…")"), 2u);
  EXPECT_EQ(occurrences(err, fmt::format(R"("model":"m2","status":"{}")", kNotRunning)), 2u);
  EXPECT_LT(err.find(R"("model":"m2","status":"Connecting…")"),
            err.find(fmt::format(R"("model":"m2","status":"{}")", kNotRunning)));
}

}  // namespace
}  // namespace kestro::testing
