// The Ollama watchdog and launch_ollama_if_needed in process: the fake
// Ollama on a loopback port, the fake-ollama program as the stand-in
// `ollama` on PATH, and every pause on a manual clock advanced cycle by
// cycle.
#include "llm/watchdog/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "endpoints/endpoints.h"
#include "llm/ollama_sidecar/ollama_process.h"
#include "platform/process.h"
#include "tests/support/ollama_test_fixture.h"

namespace kestro::llm::test {
namespace {

constexpr const char* kStabilizing = R"(system-status "STABILIZING")";
constexpr const char* kReady = R"(system-status "READY")";
constexpr const char* kNowhere = "http://127.0.0.1:9";

class OllamaWatchdogTest : public OllamaFixture {
 protected:
  // Waits until the watchdog has ended cycle `n` and waits for the next.
  void wait_cycle(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return event_count("system-status ") == n && clock_.pending_timers() == 1; }))
        << "cycle " << n << " never ended\n"
        << log_text();
  }
  // The same, then lets 30 s pass.
  void end_cycle(std::size_t n) {
    wait_cycle(n);
    clock_.advance(kWatchdogCycle);
  }
  // Once `marker` is logged and a pause waits, lets `d` pass.
  void advance_after(std::string_view marker, Duration d, std::size_t timers = 1) {
    ASSERT_TRUE(eventually([&] { return logged(marker) && clock_.pending_timers() == timers; }))
        << "never logged: " << marker << "\n"
        << log_text();
    clock_.advance(d);
  }
  void write_blob(std::string_view name, std::chrono::hours age) {
    const fs::path blobs = data_ / "models" / "blobs";
    fs::create_directories(blobs);
    testing::write_file(blobs / std::string(name), "part");
    const auto when = std::chrono::system_clock::now() - age;
    const timespec t{.tv_sec = std::chrono::system_clock::to_time_t(when), .tv_nsec = 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (blobs / std::string(name)).c_str(), times, 0), 0);
  }
};

TEST_F(OllamaWatchdogTest, AnOllamaThatNeverAnswersIsStartedThreeTimesThenGivenUp) {
  ScopedEnv nowhere("OLLAMA_HOST", kNowhere);
  install_stand_in_ollama();
  write_blob("sha256-abc-partial", std::chrono::hours(6 * 24));
  start_ollama_watchdog(app_);
  advance_after("[WATCHDOG] No healthy Ollama found — clearing any stale process…", kStaleClearPause);

  wait_cycle(1);
  EXPECT_TRUE(logged("[WATCHDOG] Spawning ollama sidecar (attempt 1)…"));
  EXPECT_TRUE(logged("[WATCHDOG] partial model download found — starting Ollama with OLLAMA_NOPRUNE=1 so it is kept"));
  ASSERT_TRUE(eventually([&] { return stand_in_starts().size() == 1; }));
  EXPECT_EQ(stand_in_starts()[0], fmt::format("serve OLLAMA_HOST={} OLLAMA_NOPRUNE=1", kNowhere));
  ASSERT_TRUE(eventually([&] { return logged("[OLLAMA] process exited (code Some(0))"); })) << log_text();
  write_blob("sha256-abc-partial", std::chrono::hours(8 * 24));
  clock_.advance(kWatchdogCycle);

  // Older than seven days: pruned as usual.
  end_cycle(2);
  EXPECT_TRUE(logged("[WATCHDOG] Spawning ollama sidecar (attempt 2)…"));
  ASSERT_TRUE(eventually([&] { return stand_in_starts().size() == 2; }));
  EXPECT_EQ(stand_in_starts()[1], fmt::format("serve OLLAMA_HOST={} OLLAMA_NOPRUNE=unset", kNowhere));

  // The third start waits 5 s more.
  advance_after("[WATCHDOG] ollama: 3rd spawn attempt — waiting 5 s back-off", 4s);
  EXPECT_FALSE(logged("(attempt 3)"));
  clock_.advance(1s);
  end_cycle(3);
  EXPECT_TRUE(logged("[WATCHDOG] Spawning ollama sidecar (attempt 3)…"));
  ASSERT_TRUE(eventually([&] { return stand_in_starts().size() == 3; }));

  end_cycle(4);
  EXPECT_TRUE(logged("[WATCHDOG] Ollama failed to start after 3 attempts — giving up"));
  for (std::size_t n = 5; n < 14; ++n) end_cycle(n);
  // Counted while cycle 14's pause waits: advancing it would let a 15th
  // cycle race the counts below.
  wait_cycle(14);
  EXPECT_EQ(log_count("[WATCHDOG] Spawning ollama sidecar"), 3u);
  EXPECT_EQ(stand_in_starts().size(), 3u);
  EXPECT_EQ(
      events_named("system-error"),
      std::vector<std::string>{R"({"attempts":3,"kind":"OLLAMA_BOOT_FAIL","reason":"spawn failed after 3 attempts"})"});
  EXPECT_EQ(events_named("governor-alert"),
            std::vector<std::string>{R"({"kind":"MODEL_UNAVAILABLE","message":"Ollama failed to start after 3 )"
                                     R"(attempts. Ensure Ollama is installed or the bundled binary is intact."})"});
  EXPECT_EQ(event_count(kStabilizing), 14u);
  EXPECT_EQ(event_count("system-status "), 14u);
}

TEST_F(OllamaWatchdogTest, WithoutAnOllamaProgramOneAlertAndNoAttempt) {
  ScopedEnv nowhere("OLLAMA_HOST", kNowhere);
  start_ollama_watchdog(app_);
  advance_after("[WATCHDOG] No healthy Ollama found", kStaleClearPause);
  for (std::size_t n = 1; n <= 3; ++n) end_cycle(n);
  EXPECT_EQ(log_count("[WATCHDOG] ollama sidecar not found in bundle: "), 1u) << log_text();
  const auto alerts = events_named("governor-alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(
      alerts[0].rfind(R"({"kind":"MODEL_UNAVAILABLE","message":"Ollama sidecar binary missing from installation: )", 0),
      0u)
      << alerts[0];
  EXPECT_TRUE(stand_in_starts().empty());
  EXPECT_TRUE(events_named("system-error").empty());
}

TEST_F(OllamaWatchdogTest, AnAnsweringOllamaAndAHealthyChatEngineGetOneFirstBootRound) {
  install_stand_in_ollama();
  add_model("tiny:1b");
  add_model("nomic-embed-text:latest");
  healthy_.store(true);
  start_ollama_watchdog(app_);
  // The round's llama-server start waits 1 s after stopping ours.
  advance_after("[WATCHDOG] Resolved GGUF: ", 1s, 2);
  ASSERT_TRUE(eventually([&] { return logged("[WATCHDOG] llama-server sidecar not in bundle"); })) << log_text();
  clock_.advance(29s);
  for (std::size_t n = 2; n <= 4; ++n) end_cycle(n);
  EXPECT_TRUE(logged("[WATCHDOG] Existing Ollama healthy — preserving warm model (skip kill)."));
  EXPECT_EQ(log_count("[WATCHDOG:first-boot] required models present (tiny:1b, nomic-embed-text) — nothing to pull"),
            1u);
  EXPECT_FALSE(logged("[WATCHDOG:recovery]"));
  EXPECT_FALSE(logged("clearing any stale process"));
  EXPECT_FALSE(logged("Spawning ollama"));
  EXPECT_FALSE(logged("model download failed"));
  EXPECT_EQ(requests_to("/api/pull"), 0u);
  EXPECT_TRUE(stand_in_starts().empty());
  EXPECT_EQ(event_count(kReady), 4u);
}

TEST_F(OllamaWatchdogTest, FailedRoundsWaitThirtyToThreeHundredSecondsFromTheirEndAndReadyClearsThem) {
  std::mutex mu;
  std::vector<std::pair<std::string, Duration>> starts;  // phase, time since the watchdog began
  std::vector<std::shared_ptr<RoundTask>> rounds;
  const SteadyTime t0 = clock_.steady_now();
  app_.state().manage(std::make_shared<WatchdogOptions>(WatchdogOptions{[&](std::string_view phase) {
    std::lock_guard lock(mu);
    starts.emplace_back(std::string(phase), clock_.steady_now() - t0);
    rounds.push_back(std::make_shared<RoundTask>());
    return rounds.back();
  }}));
  auto finish_last = [&](PullOutcome outcome) {
    std::lock_guard lock(mu);
    rounds.back()->finish(RoundResult{outcome, clock_.steady_now()});
  };
  auto started = [&] {
    std::lock_guard lock(mu);
    return starts.size();
  };
  start_ollama_watchdog(app_);  // Ollama answers, llama-server does not

  std::size_t cycle = 0;
  // Through the cycles until one has started a round (and waits).
  auto next_round = [&] {
    const std::size_t before = started();
    for (;;) {
      wait_cycle(++cycle);
      if (started() > before) return;
      clock_.advance(kWatchdogCycle);
    }
  };
  // Failed five times: each round ends in the cycle that started it.
  for (int failures = 0; failures < 5; ++failures) {
    next_round();
    finish_last(PullOutcome::kFailed);
    clock_.advance(kWatchdogCycle);
  }
  next_round();
  finish_last(PullOutcome::kReady);
  clock_.advance(kWatchdogCycle);
  // After Ready the next cycle starts a round at once; it ends Failed one
  // cycle later, and the next round follows 30 s after that end.
  next_round();
  clock_.advance(kWatchdogCycle);
  wait_cycle(++cycle);
  finish_last(PullOutcome::kFailed);
  clock_.advance(kWatchdogCycle);
  next_round();

  std::lock_guard lock(mu);
  std::vector<Duration> at;
  for (const auto& [phase, when] : starts) {
    EXPECT_EQ(phase, "recovery");
    at.push_back(when);
  }
  EXPECT_EQ(at, (std::vector<Duration>{0s, 30s, 90s, 210s, 450s, 750s, 780s, 840s}));
  for (auto [n, pause] : {std::pair{1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 300}}) {
    EXPECT_TRUE(
        logged(fmt::format("[WATCHDOG] model download failed {} round(s) in a row — next round in {} s", n, pause)))
        << log_text();
  }
  EXPECT_EQ(log_count("[WATCHDOG] model download failed 1 round(s) in a row — next round in 30 s"), 2u);
}

// An Ollama that an earlier (crashed) run of the program started and
// recorded, listening on `port`; and a decoy `ollama` nobody recorded.
class StaleOllamaTest : public OllamaWatchdogTest {
 protected:
  StaleOllamaTest() {
    install_stand_in_ollama();
    auto command = platform::find_sidecar(platform::kOllamaSidecar);
    EXPECT_TRUE(command);
    command->arg("serve").env("OLLAMA_HOST", url_).env("FAKE_OLLAMA_SILENT", "0");
    auto started = companions::start_companion(earlier_run_, companions::kOllamaImage, *command);
    EXPECT_TRUE(started);
    if (started) recorded_ = started->child;
    auto decoy =
        platform::ChildProcess::spawn({.program = path_dir_ / "ollama",
                                       .args = {"serve"},
                                       .env = {{"OLLAMA_HOST", "http://127.0.0.1:0"}, {"FAKE_OLLAMA_SILENT", "0"}}});
    EXPECT_TRUE(decoy);
    if (decoy) decoy_ = *decoy;
    EXPECT_TRUE(eventually([&] { return accepts_connections("127.0.0.1", static_cast<std::uint16_t>(port_), 100ms); }));
  }
  ~StaleOllamaTest() override {
    if (decoy_) {
      (void)decoy_->kill();
      decoy_->wait();
    }
    companions::stop_companions(earlier_run_, companions::kOllamaImage, /*wait=*/true);
  }

  int port_ = free_port();
  std::string url_ = fmt::format("http://127.0.0.1:{}", port_);
  shell::AppHandle earlier_run_{runtime_};
  std::optional<platform::ChildProcess> recorded_;
  std::optional<platform::ChildProcess> decoy_;
};

TEST_F(StaleOllamaTest, ARecordedOllamaThatAnswersIsKept) {
  ScopedEnv host("OLLAMA_HOST", url_);
  start_ollama_watchdog(app_);
  end_cycle(1);
  EXPECT_TRUE(logged("[WATCHDOG] Existing Ollama healthy — preserving warm model (skip kill)."));
  ASSERT_TRUE(recorded_);
  EXPECT_FALSE(recorded_->try_wait()) << "kept";
  EXPECT_FALSE(decoy_->try_wait());
}

TEST_F(StaleOllamaTest, ARecordedOllamaThatDoesNotAnswerIsStoppedAndTheDecoySurvives) {
  ScopedEnv host("OLLAMA_HOST", kNowhere);
  start_ollama_watchdog(app_);
  ASSERT_TRUE(eventually([&] { return logged("left by an earlier run"); })) << log_text();
  ASSERT_TRUE(recorded_);
  EXPECT_TRUE(logged(fmt::format("[companions] stopped ollama (pid {}) left by an earlier run", recorded_->pid())));
  ASSERT_TRUE(eventually([&] { return recorded_->try_wait().has_value(); }));
  EXPECT_FALSE(decoy_->try_wait()) << "nobody recorded the decoy";
}

TEST_F(OllamaWatchdogTest, LaunchStartsOllamaOnlyWhenNothingListensOnItsAddress) {
  install_stand_in_ollama();
  ScopedEnv loud("FAKE_OLLAMA_SILENT", "0");
  // Something listens where OLLAMA_HOST says (even if not Ollama).
  EXPECT_EQ(launch_ollama_if_needed(app_).dump(), R"({"launched":false,"running":true})");
  EXPECT_TRUE(stand_in_starts().empty());

  const std::string url = fmt::format("http://127.0.0.1:{}", free_port());
  ScopedEnv host("OLLAMA_HOST", url);
  write_blob("sha256-def-partial-0", std::chrono::hours(1));
  EXPECT_EQ(launch_ollama_if_needed(app_).dump(), R"({"launched":true,"running":false})");
  ASSERT_TRUE(eventually([&] { return stand_in_starts().size() == 1; }));
  EXPECT_EQ(stand_in_starts()[0], fmt::format("serve OLLAMA_HOST={} OLLAMA_NOPRUNE=1", url));
  // Recorded like every companion, so the exit path stops it.
  auto records = companions::companion_records(app_);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->list(companions::kOllamaImage).size(), 1u);
  // Once the started Ollama listens, another call finds it and starts nothing
  // (a call while it is still starting would start a second one).
  const endpoints::HostPort where = endpoints::ollama_host_port();
  ASSERT_TRUE(eventually([&] { return accepts_connections(where.host, where.port, std::chrono::milliseconds(200)); }));
  EXPECT_EQ(launch_ollama_if_needed(app_).dump(), R"({"launched":false,"running":true})");
  EXPECT_EQ(stand_in_starts().size(), 1u);

  // A one-command run starts nothing.
  companions::stop_companions(app_, companions::kOllamaImage, /*wait=*/true);
  shell::AppHandle one_command(runtime_);
  EXPECT_EQ(launch_ollama_if_needed(one_command).dump(), R"({"launched":false,"running":false})");
  EXPECT_EQ(stand_in_starts().size(), 1u);
}

}  // namespace
}  // namespace kestro::llm::test
