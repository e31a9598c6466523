// llama-server's preparation and start task, in process: a fake Ollama, a
// stand-in llama-server script (tests/support) in a sidecar folder of the
// test's own, a fake /health, and every pause on a manual clock.
#include "llm/model_manager/llama_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "companions/companions.h"
#include "config/config_table.h"
#include "gpu/gpu.h"
#include "llm/model_manager/gguf_path.h"
#include "llm/model_manager/model_settings.h"
#include "net/http_client.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/ollama_test_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::llm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeOllama;
using kestro::testing::FakeResponse;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;

struct Event {
  std::string name;
  std::string payload;
};

// Stands in for the window. Events are emitted from the runtime's threads while the test thread
// reads them, hence the mutex around both.
class EventRecorder final : public shell::EventSink {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload.dump()});
  }
  std::vector<std::string> lines() const {
    // Copies under the lock and formats each event as "name payload", so a test can compare the
    // whole sequence in one expectation.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name + " " + e.payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

using test::count_of;
using test::eventually;

class LlamaServerTest : public ::testing::Test {
 protected:
  LlamaServerTest() {
    // The folder becomes XDG_RUNTIME_DIR, which by convention is accessible to its owner only;
    // replace drops any group or other bits.
    fs::permissions(run_.path(), fs::perms::owner_all, fs::perm_options::replace);
    pool_ = testing::migrated_test_pool(data_ / "settings.db");
    app_.state().manage(pool_);
    // Managed state is looked up by type, so the fake has to be registered as the CredentialStore
    // interface and not as its own class.
    app_.state().manage(
        std::static_pointer_cast<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>()));
    // Points the sidecar search, the working folder and the gpu lookup at the test's folder, which
    // keeps an installed llama-server out of these tests.
    app_.state().manage(std::make_shared<LlamaServerOptions>(LlamaServerOptions{bin_.path()}));
    app_.set_headless_sink(events_);
    // Without this permission start_llama_server_task would return early and no test here would
    // reach run_start.
    companions::allow_companion_starts(app_);
    EXPECT_TRUE(register_model_setting_commands(app_.commands()));

    fs::copy_file(testing::test_data_dir() / ".." / "support" / "stand_in_llama_server.sh", bin_ / "llama-server");
    // Four bytes are enough: the code under test uses the file's path and size and never its
    // content.
    testing::write_file(gguf_, "GGUF");
    ollama_.add_model({"tiny:1b", gguf_, {}});
    set_model("tiny:1b");
    // Reads the flag on each request, so a test can make the server healthy or unhealthy half way
    // through.
    health_.route("GET", "/health", [this](const testing::RecordedRequest&) {
      return healthy_.load() ? FakeResponse::json(R"({"status":"ok"})") : FakeResponse::json("{}", 503);
    });
    // Answers the prompt-cache warm-up that follows a successful start.
    health_.route("POST", "/v1/chat/completions", FakeResponse::json("{}"));
    // Both flags belong to the process, not to the fixture, so a fallback left by one test would
    // put the next one on the CPU.
    gpu::cpu_fallback_active().store(false);
    llama_gpu_in_use().store(false);
  }
  ~LlamaServerTest() override {
    companions::stop_companions(app_, companions::kLlamaServerImage, /*wait=*/true);
    gpu::cpu_fallback_active().store(false);
  }

  void set_model(const std::string& model) {
    ASSERT_TRUE(config::write_config_row(*pool_, kActiveChatModelKey, model));
  }
  void configure(const std::string& conf) { testing::write_file(bin_ / "llama-server.conf", conf); }
  // One entry for each run of the script, device probes included. The script writes the file
  // itself, some time after its spawn, so callers wait with eventually before they count.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (!fs::exists(bin_ / "llama-server.calls")) return out;
    std::string text = testing::read_file(bin_ / "llama-server.calls");
    for (std::size_t at = 0; at < text.size();) {
      const auto lf = text.find('\n', at);
      out.push_back(text.substr(at, lf - at));
      // A last line without a newline ends the loop: find returns npos, substr takes the rest, and
      // `at` jumps to the end.
      at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return out;
  }
  std::string log_text() const { return log_.sink().text(); }

  // The promise is held by a shared_ptr because std::function needs a copyable callable and a
  // promise can only be moved.
  std::future<void> start() {
    auto done = std::make_shared<std::promise<void>>();
    start_llama_server_task(app_, [done] { done->set_value(); });
    return done->get_future();
  }
  // Once `marker` has been logged `times` times and a pause is pending,
  // lets `d` pass.
  void advance_after(std::string_view marker, Duration d, std::size_t times = 1) {
    // Waiting for the log line alone would race: the code logs first and sets its timer
    // afterwards. Advancing in between would move the clock before the timer exists, and the pause
    // would then last its full length from the new time. `times` is a total since the fixture was
    // built, so a second start waits for 2.
    ASSERT_TRUE(eventually([&] { return count_of(log_text(), marker) >= times && clock_.pending_timers() > 0; }))
        << "never logged " << times << "x: " << marker << "\n"
        << log_text();
    clock_.advance(d);
  }
  void finish(std::future<void>& done) {
    ASSERT_TRUE(eventually([&] { return done.wait_for(0s) == std::future_status::ready; })) << log_text();
  }
  bool logged(std::string_view text) const { return log_text().find(text) != std::string::npos; }

  // Members are built in this order and destroyed in reverse. The capture comes first, so it still
  // collects what the others log while they go down.
  mutable log::CaptureScope log_;
  TempDir run_, bin_, data_;
  // Needs data_ from the line above; the environment overrides further down depend on the fake
  // servers in the same way.
  fs::path gguf_ = data_ / "tiny.gguf";
  FakeOllama ollama_;
  FakeHttpServer health_;
  std::atomic<bool> healthy_{true};
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", run_.path().string()};
  ScopedEnv ollama_host_{"OLLAMA_HOST", ollama_.host()};
  ScopedEnv llama_url_{"LLAMA_SERVER_URL", health_.url()};
  ScopedEnv llama_host_{"LLAMA_SERVER_HOST", health_.url()};
  // Reports no graphics memory, which keeps tests on the CPU unless they override it again in
  // their own scope.
  ScopedEnv vram_{"KESTRO_VRAM_MB_OVERRIDE", "0"};
  // Must come before the runtime, which keeps a pointer to it. No real time passes in the code's
  // pauses; they end only when a test advances this clock.
  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
};

TEST_F(LlamaServerTest, StartsOnTheConfiguredPortKeepsAHealthyServerAndRestartsADeadOne) {
  // The size expected when no context size is stored. It depends on the machine's memory, so it is
  // computed here instead of written as a number.
  const std::uint32_t ctx = effective_context_size(std::nullopt, gpu::total_ram_mb());
  auto done = start();
  // The context-window reader waits for the start that holds the lock.
  auto answer = std::async(std::launch::async, [this] {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    shell::deliver_command(app_, {"get_context_window", json::Value(json::Object{}),
                                  [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return promise->get_future().get();
  });
  // The 1 s is the pause after the old server is stopped; the next pending timer is then the first
  // health round.
  advance_after("[WATCHDOG] Resolved GGUF: " + gguf_.string(), 1s);
  // Only 4 of the 5 s, to show that no check comes early. The remaining second follows below,
  // after the two expectations.
  advance_after("[WATCHDOG] llama-server spawning with current_dir=" + bin_.path().string(), 4s);
  EXPECT_TRUE(health_.requests().empty() || health_.requests().front().path != "/health") << "no probe before 5 s";
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the reader waits for the start";
  clock_.advance(1s);
  finish(done);

  EXPECT_TRUE(logged("[WATCHDOG] llama-server healthy (attempt 1/24)")) << log_text();
  EXPECT_TRUE(logged("[WATCHDOG] llama-server ready — model tiny:1b loaded"));
  const std::string args = fmt::format("--model {} --port {} --host 127.0.0.1 --ctx-size {} --embedding",
                                       gguf_.string(), health_.port(), ctx);
  EXPECT_TRUE(logged("[WATCHDOG] llama-server args: " + args)) << log_text();
  EXPECT_TRUE(logged("[GPU] tier None, backend None, DXGI: 0 card(s) ≥ 4 GB dedicated, largest None 0 MB"));
  EXPECT_FALSE(logged("[GPU] placement")) << "no placement line on the CPU";
  // A healthy start doesn't prove that the script has run, since /health is answered by the fake
  // server; its record may arrive later.
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{"args: " + args + " | GGML_BACKEND_PATH=unset"});
  EXPECT_FALSE(llama_gpu_in_use().load());
  auto reply = answer.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["running"], json::Value(ctx));
  EXPECT_EQ((*reply)["running"], (*reply)["effective"]);
  // The warm-up follows "model-ready".
  ASSERT_TRUE(eventually([&] { return logged("[query_rewrite] prompt cache warmed in"); })) << log_text();
  EXPECT_TRUE(logged("[chat] system prompt cache warmed in"));

  // The same model and size on a healthy server: kept.
  auto again = start();
  finish(again);
  EXPECT_TRUE(logged(fmt::format("[WATCHDOG] llama-server already serving tiny:1b (ctx {}) — not restarting", ctx)));
  EXPECT_EQ(calls().size(), 1u) << "no second llama-server";
  // The kept server adds a "model-ready" but no second "model-loading".
  EXPECT_EQ(events_->lines(),
            (std::vector<std::string>{R"(model-loading {"model":"tiny:1b"})", R"(model-ready {"model":"tiny:1b"})",
                                      R"(model-ready {"model":"tiny:1b"})"}));

  // Taken before the restart, while it is still the only child, so that its end can be checked
  // afterwards.
  const platform::ChildProcess first =
      companions::companion_processes(app_)->children(companions::kLlamaServerImage).at(0);
  // The server died: its health check fails, so it is prepared afresh.
  healthy_ = false;
  auto third = start();
  advance_after("[WATCHDOG] Resolved GGUF", 1s, 2);
  // Health comes back only once the second process has run, so the healthy answer falls in the new
  // start's first round.
  ASSERT_TRUE(eventually([&] { return calls().size() == 2; }));
  healthy_ = true;
  advance_after("[WATCHDOG] llama-server spawning", 5s, 2);
  finish(third);
  EXPECT_EQ(count_of(log_text(), "[WATCHDOG] llama-server healthy (attempt 1/24)"), 2u);
  ASSERT_TRUE(eventually([&] { return count_of(log_text(), "[query_rewrite] prompt cache warmed in") == 2; }));
  auto ours = companions::companion_processes(app_)->children(companions::kLlamaServerImage);
  ASSERT_EQ(ours.size(), 1u) << "the first llama-server was stopped before the second started";
  EXPECT_NE(ours[0].pid(), first.pid());
  EXPECT_FALSE(ours[0].try_wait());
  EXPECT_TRUE(first.try_wait());
}

TEST_F(LlamaServerTest, AVulkanStartThatFailsIsRetriedOnceOnTheCpu) {
  // Enough memory for a graphics tier. Together with the library file created below it makes the
  // profile offer Vulkan.
  ScopedEnv vram("KESTRO_VRAM_MB_OVERRIDE", "8192");
  fs::create_directories(bin_ / "gpu");
  testing::write_file(bin_ / "gpu" / "libggml-vulkan.so", "placeholder");
  const std::string library = (bin_ / "gpu" / "libggml-vulkan.so").string();
  // The script lists one device when probed and otherwise exits at once. /health stays healthy
  // throughout, so this also shows that an exited process wins over an answering port.
  configure("MODE=exit\nDEVICES='Vulkan0: Fake GPU (8192 MiB, 8000 MiB free)\\n'\n");

  auto done = start();
  advance_after("[WATCHDOG] Resolved GGUF", 1s);
  // The exit flag is set before this line is logged, so once the line is there the next round is
  // certain to find it.
  advance_after("[llama-server] exited (code Some(1))", 5s);
  // The retry is a whole new preparation with its own stop pause, which is why each marker is
  // awaited a second time.
  advance_after("[WATCHDOG] Resolved GGUF", 1s, 2);
  advance_after("[llama-server] exited (code Some(1))", 5s, 2);
  finish(done);

  const std::string text = log_text();
  EXPECT_EQ(count_of(text,
                     "[GPU] llama-server did not come up with the GPU backend — retrying on the CPU for this "
                     "session"),
            1u);
  EXPECT_EQ(count_of(text, "[WATCHDOG] llama-server exited before it became healthy"), 2u);
  EXPECT_EQ(count_of(text, "[WATCHDOG] llama-server did not become healthy within 120 s"), 2u);
  EXPECT_TRUE(logged("[GPU] --list-devices: 1 Vulkan device(s)"));
  EXPECT_TRUE(logged("[GPU]   Vulkan0: Fake GPU (8192 MiB)"));
  EXPECT_TRUE(logged("[GPU] placement: split_none=false device=None — one Vulkan device: Fake GPU (8192 MiB)"));
  EXPECT_TRUE(logged("[GPU] GGML_BACKEND_PATH=" + library));
  EXPECT_TRUE(logged("[llama-server] load_backend: stand-in llama-server starting")) << "a notable line at INFO";
  const auto spawned = calls();
  // Three runs: the device probe, the graphics start and the CPU retry. The retry has no library,
  // so it doesn't probe.
  ASSERT_EQ(spawned.size(), 3u);
  EXPECT_EQ(spawned[0], "args: --list-devices | GGML_BACKEND_PATH=" + library);
  EXPECT_TRUE(spawned[1].ends_with("--embedding | GGML_BACKEND_PATH=" + library)) << spawned[1];
  EXPECT_TRUE(spawned[2].ends_with("--embedding | GGML_BACKEND_PATH=unset")) << "the retry runs on the CPU";
  // Still set after the retry failed as well: the fallback holds for the rest of the process,
  // whatever came of it.
  EXPECT_TRUE(gpu::cpu_fallback_active().load());

  // A later start (another model) runs on the CPU at once, with no retry.
  ollama_.add_model({"other:1b", gguf_, {}});
  set_model("other:1b");
  auto later = start();
  advance_after("[WATCHDOG] Resolved GGUF", 1s, 3);
  advance_after("[llama-server] exited (code Some(1))", 5s, 3);
  finish(later);
  EXPECT_EQ(count_of(log_text(), "retrying on the CPU"), 1u);
  // Just one more run: with the fallback active there is no library, hence no probe, no graphics
  // start and nothing to retry.
  ASSERT_EQ(calls().size(), 4u);
  EXPECT_TRUE(calls()[3].ends_with("GGML_BACKEND_PATH=unset"));
}

TEST_F(LlamaServerTest, ADeviceListThatNeverEndsLeavesOneCardWithoutADevice) {
  ScopedEnv vram("KESTRO_VRAM_MB_OVERRIDE", "8192");
  fs::create_directories(bin_ / "gpu");
  testing::write_file(bin_ / "gpu" / "libggml-vulkan.so", "placeholder");
  // Only the probe hangs; the start that follows behaves normally.
  configure("LIST_DEVICES=hang\n");

  auto done = start();
  advance_after("[WATCHDOG] Resolved GGUF", 1s);
  // Makes sure the script is really running and hanging before time moves, so the timeout hits a
  // live process.
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; })) << "the probe runs";
  // 29 s plus the single second below make up the 30 s probe limit, so the timeout is shown to
  // come neither early nor late.
  advance_after("[GPU] tier High, backend vulkan", 29s);
  EXPECT_FALSE(logged("timed out"));
  clock_.advance(1s);
  advance_after("[WATCHDOG] llama-server spawning", 5s);
  finish(done);
  ASSERT_TRUE(eventually([&] { return logged("[query_rewrite] prompt cache warmed in"); }));
  ASSERT_TRUE(eventually([&] { return calls().size() == 2; })) << ::testing::PrintToString(calls()) << log_text();
  EXPECT_TRUE(logged("[GPU] llama-server --list-devices timed out"));
  // No answer is not the same as no devices: the start stays on the graphics backend, but with
  // splitting turned off and no device named.
  EXPECT_TRUE(logged("[GPU] placement: split_none=true device=None — --list-devices gave no answer"));
  const auto spawned = calls();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_NE(spawned[1].find("--embedding --split-mode none |"), std::string::npos) << spawned[1];
  EXPECT_EQ(spawned[1].find("--device"), std::string::npos);
  // The start succeeded on the graphics backend, so the flag stays true; a CPU retry would have
  // cleared it.
  EXPECT_TRUE(llama_gpu_in_use().load());
}

TEST_F(LlamaServerTest, AHugeModelGetsFortyEightRoundsOfFiveSeconds) {
  const fs::path big = data_ / "big.gguf";
  testing::write_file(big, "");
  // The wait depends on the file's size alone, so a file with a length and no data will do. 12 GB
  // allow 240 s, and (240 + 4) / 5 = 48 rounds.
  fs::resize_file(big, 12'000'000'000ull);  // sparse
  ollama_.add_model({"big:1b", big, {}});
  set_model("big:1b");
  healthy_ = false;

  auto done = start();
  advance_after("[WATCHDOG] Resolved GGUF", 1s);
  advance_after("[WATCHDOG] llama-server spawning", 5s);
  // The advance above ended round 1. Each pass waits for the failure of one round and then ends
  // the next, so 47 passes bring the total to 48.
  for (int attempt = 1; attempt < 48; ++attempt) {
    advance_after(fmt::format("[WATCHDOG] llama-server not yet healthy (attempt {}/48)", attempt), 5s);
  }
  finish(done);
  EXPECT_TRUE(logged("[WATCHDOG] llama-server not yet healthy (attempt 48/48)…"));
  EXPECT_TRUE(logged("[WATCHDOG] llama-server did not become healthy within 240 s"));
  EXPECT_FALSE(logged("attempt 49"));
  EXPECT_EQ(events_->lines(), std::vector<std::string>{R"(model-loading {"model":"big:1b"})"});
  // The server that never answered is left running until the next start.
  auto ours = companions::companion_processes(app_)->children(companions::kLlamaServerImage);
  ASSERT_EQ(ours.size(), 1u);
  // try_wait gives nothing while a process is alive, so the timeout did not stop it.
  EXPECT_FALSE(ours[0].try_wait());
}

TEST_F(LlamaServerTest, WithoutLlamaServerAnywhereTheWindowIsTold) {
  fs::remove(bin_ / "llama-server");
  TempDir empty;
  // The search goes on to PATH when the folder has nothing, so PATH must be empty of a real
  // llama-server too.
  ScopedEnv path("PATH", empty.path().string());
  auto done = start();
  // The stop pause still takes place: the program is looked for only after the old server has been
  // stopped.
  advance_after("[WATCHDOG] Resolved GGUF", 1s);
  finish(done);
  const auto lines = events_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compares the beginning only, since the message goes on with the folders that were searched,
  // and those differ in each run.
  EXPECT_EQ(lines[1].rfind(R"(system-error {"kind":"OLLAMA_BOOT_FAIL","reason":"llama-server binary missing from )"
                           R"(installation: llama-server was found neither beside the program ()",
                           0),
            0u)
      << lines[1];
  EXPECT_TRUE(logged("[WATCHDOG] llama-server sidecar not in bundle: llama-server was found neither"));
  EXPECT_TRUE(calls().empty());
}

// The preparation itself reports nothing: its failure comes back with its
// kind, and the start task above is what logs it and tells the window.
TEST_F(LlamaServerTest, APreparationHandsItsFailureToTheCaller) {
  fs::remove(bin_ / "llama-server");
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  // Called directly, without the start task, it blocks its thread, so it runs on another one while
  // this thread moves the clock.
  auto prepared = std::async(std::launch::async, [this] { return prepare_llama_server(app_, "tiny:1b", 8192); });
  advance_after("[WATCHDOG] Resolved GGUF", 1s);
  const Status status = prepared.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, static_cast<int>(LlamaStartFailure::kNoProgram));
  EXPECT_TRUE(status.error().message.starts_with("llama-server was found neither beside the program"))
      << status.error().message;
  // Logging and the "system-error" event belong to run_start, which isn't involved here; only
  // "model-loading" comes from the preparation.
  EXPECT_FALSE(logged("not in bundle")) << log_text();
  EXPECT_EQ(events_->lines(), std::vector<std::string>{R"(model-loading {"model":"tiny:1b"})"});
}

TEST_F(LlamaServerTest, TheDetailsAreAskedFiveTimesThreeSecondsApartThenTheBlobIsTaken) {
  TempDir models;
  ScopedEnv models_var("OLLAMA_MODELS", models.path().string());
  const std::string digest = FakeOllama::digest_for("tiny:1b");
  // Drops the 7 characters of "sha256:", because blob files are named with a dash in place of the
  // colon.
  const fs::path blob = models / "blobs" / ("sha256-" + digest.substr(7));
  fs::create_directories(blob.parent_path());
  testing::write_file(blob, "GGUF");
  // All five detail requests fail, so only the tag list can lead to the file.
  ollama_.fail_show(5);

  std::optional<std::string> found;
  // Asks for "tiny" although the model is listed as "tiny:1b", so the fallback must also match a
  // name without its tag.
  std::thread resolving([&] { found = resolve_gguf_path(app_, "tiny"); });
  // Five attempts have four pauses between them. Each is tested at 2999 ms and then 1 ms more, and
  // only that last step may bring a new request.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    advance_after(fmt::format("[GGUF] /api/show attempt {}/5 failed — retrying in 3 s", attempt), 2999ms);
    const auto shows = ollama_.requests().size();
    clock_.advance(1ms);
    ASSERT_TRUE(eventually([&] { return ollama_.requests().size() > shows; }));
  }
  // `found` is written by the other thread, so it may be read only after the join.
  resolving.join();
  EXPECT_EQ(found, blob.string());
  EXPECT_TRUE(logged("[GGUF] /api/show failed 5× — falling back to /api/tags blob path"));
  EXPECT_TRUE(logged("[GGUF] Found via /api/tags fallback: " + blob.string()));
  const auto requests = ollama_.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(requests[i].path, "/api/show");
    EXPECT_EQ(requests[i].body, R"({"name":"tiny"})");
  }
  EXPECT_EQ(requests[5].path, "/api/tags");
}

TEST_F(LlamaServerTest, WithoutAHomeNothingResolvesAndTheRunningServerStays) {
  // With neither a home folder nor OLLAMA_MODELS there is no place to look for blobs, so the
  // fallback fails as well.
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv models("OLLAMA_MODELS", std::nullopt);
  auto command = platform::find_sidecar(platform::kLlamaServerSidecar, {bin_.path(), ""});
  ASSERT_TRUE(command);
  // Started by hand as the server that is already running; the start below must leave it alone.
  auto running = companions::start_companion(app_, companions::kLlamaServerImage, *command);
  ASSERT_TRUE(running);
  ollama_.fail_show(5);

  auto done = start();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    advance_after(fmt::format("[GGUF] /api/show attempt {}/5 failed", attempt), 3s);
  }
  // No further second is needed: the preparation ends at the unresolved file, before the stop and
  // its pause.
  finish(done);
  EXPECT_TRUE(
      logged("[WATCHDOG] Cannot resolve GGUF path for 'tiny:1b' — llama-server not started. Ensure the "
             "model is downloaded via Ollama first."));
  EXPECT_FALSE(logged("Blob not at expected path"));
  EXPECT_FALSE(running->child.try_wait()) << "nothing was stopped";
  EXPECT_EQ(events_->lines(), std::vector<std::string>{R"(model-loading {"model":"tiny:1b"})"});
}

TEST_F(LlamaServerTest, ARefusedContextWindowRestartsNothing) {
  // One value is a number that isn't on offer, the other isn't accepted as a size at all; each has
  // its own message.
  for (const std::string value : {"4096", "AUTO"}) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    json::Value args;
    args.member("value") = value;
    shell::deliver_command(
        app_, {"set_context_window", args, [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    auto reply = promise->get_future().get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, value == "4096" ? "Window size 4096 is not offered." : "Not a window size: AUTO");
  }
  // The state is created by the first start that gets past the permission check, so its absence
  // proves that the task was never called.
  EXPECT_EQ(app_.state().get<LlamaServingState>(), nullptr) << "no start was asked for";
  EXPECT_FALSE(logged("Preparing llama-server"));
  EXPECT_TRUE(events_->lines().empty());
}

// The fake Ollama as a program, as the Ollama companion's tests start it.
TEST(FakeOllamaProgram, ListsAndShowsTheModelsItIsGiven) {
  TempDir dir;
  const fs::path gguf = dir / "tiny.gguf";
  testing::write_file(gguf, "GGUF");
  auto child = platform::ChildProcess::spawn(
      {.program = testing::build_bin_dir() / "fake-ollama",
       .args = {"serve"},
       .env = {{"OLLAMA_HOST", "127.0.0.1:0"}, {"FAKE_OLLAMA_MODELS", "tiny:1b=" + gguf.string()}},
       .out = platform::StdStream::kPipe});
  ASSERT_TRUE(child) << child.error().message;
  platform::Fd out = child->take_stdout();
  const std::string line = testing::read_line(out.get());
  const std::string prefix = "fake-ollama listening on ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string host = line.substr(prefix.size());

  net::HttpClient client;
  auto tags = client.fetch(net::get(host + "/api/tags", 10s));
  ASSERT_TRUE(tags && tags->success());
  auto parsed = json::parse(tags->body);
  ASSERT_TRUE(parsed);
  // The list holds "tiny:1b", and asking for "tiny" must still find its digest.
  EXPECT_EQ(tags_digest(*parsed, "tiny"), FakeOllama::digest_for("tiny:1b"));
  auto show = client.fetch(net::post_json(host + "/api/show", R"({"name":"tiny:1b"})", 10s));
  ASSERT_TRUE(show && show->success());
  EXPECT_EQ(modelfile_gguf_path(*(*json::parse(show->body))["modelfile"].as_str()), gguf.string());
  auto missing = client.fetch(net::post_json(host + "/api/show", R"({"name":"nope"})", 10s));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  ASSERT_TRUE(child->signal(SIGTERM));
  // SIGTERM has to end in an orderly exit; a process killed by the signal would not report code 0.
  EXPECT_EQ(child->wait().code, 0);
}

// An unset and an empty PATH must both give the folder alone: a trailing ":" would be an empty
// entry, which a search reads as the current folder.
TEST(LlamaServerPath, TheSearchPathNeverGainsAnEmptyEntry) {
  {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(enriched_search_path("/opt/kestro"), "/opt/kestro:/usr/bin:/bin");
  }
  {
    ScopedEnv path("PATH", "");
    EXPECT_EQ(enriched_search_path("/opt/kestro"), "/opt/kestro");
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(enriched_search_path("/opt/kestro"), "/opt/kestro");
  }
}

}  // namespace
}  // namespace kestro::llm
