/*
 * Runs the watchdog loop on one blocking thread: it takes the result of a finished model round,
 * probes both servers over HTTP, then either considers a new round or tries to launch Ollama, and
 * emits a status event. Default rounds run as separate blocking tasks and report through a
 * mutex-guarded RoundTask, which the loop polls without waiting for it. The retry state belongs to
 * the loop's thread and needs no lock. start() runs once, before the first cycle().
 */
#include "llm/watchdog/watchdog.h"

#include <cstdint>

#include "base/log.h"
#include "base/pause.h"
#include "companions/companions.h"
#include "endpoints/endpoints.h"
#include "llm/ollama_sidecar/ollama_process.h"
#include "llm/ollama_sidecar/partial_download.h"
#include "llm/watchdog/round_backoff.h"
#include "net/http_client.h"
#include "platform/sidecar.h"

namespace kestro::llm {
namespace {

constexpr std::string_view kLogTarget = kWatchdogTarget;
constexpr std::uint8_t kSpawnAttempts = 3;

// The watchdog's own state; "reset" is a fresh one.
struct WatchdogState {
  // Launches tried, whether or not the process started; goes back to 0 only when a recovery round
  // begins.
  std::uint8_t attempts = 0;
  // Set by the first round of either phase, so an early recovery round takes the place of the
  // first-boot one.
  bool first_boot_done = false;
  bool gave_up = false;
  std::shared_ptr<RoundTask> round_task;
  // Earliest start of the next recovery round; empty means no wait.
  std::optional<SteadyTime> next_round_at;
  std::uint32_t failed_rounds = 0;
};

// A failed connection, a time-out and an unsuccessful status all read as false. The shutdown token
// cuts the request short when the runtime stops.
bool answers(const shell::AppHandle& app, net::HttpClient& client, std::string url, Duration timeout) {
  net::HttpRequest request = net::get(std::move(url), timeout);
  request.cancel = app.runtime().shutdown_token();
  auto reply = client.fetch(std::move(request));
  return reply && reply->success();
}

void emit_model_unavailable(const shell::AppHandle& app, std::string message) {
  json::Value alert;
  alert.member("kind") = "MODEL_UNAVAILABLE";
  alert.member("message") = std::move(message);
  app.emit("governor-alert", alert);
}

class Watchdog {
 public:
  explicit Watchdog(shell::AppHandle app) : app_(std::move(app)), lock_(app_.state().get_or_create<ModelPullLock>()) {}

  // Keeps an Ollama that answers; otherwise stops one a crashed run left.
  bool start() {
    net::HttpClient client;
    if (answers(app_, client, endpoints::ollama_host() + "/api/tags", kStartCheckTimeout)) {
      log::info(kLogTarget, "[WATCHDOG] Existing Ollama healthy — preserving warm model (skip kill).");
      return true;
    }
    log::info(kLogTarget, "[WATCHDOG] No healthy Ollama found — clearing any stale process…");
    companions::stop_companions(app_, companions::kOllamaImage, /*wait=*/true);
    return static_cast<bool>(pause_blocking(app_.runtime(), kStaleClearPause));
  }

  // One cycle without its closing pause; false once the runtime stops.
  bool cycle() {
    // Taken first, so that a failed round's pause or a ready round's reset already counts in this
    // cycle's decision.
    take_round_result();
    bool ollama_ok = false;
    bool llama_ok = false;
    {
      // The block destroys the client, which joins its network thread, before the decisions below,
      // which may pause for 5 s or launch a process.
      net::HttpClient client;
      ollama_ok = answers(app_, client, endpoints::ollama_host() + "/api/tags", kCycleCheckTimeout);
      llama_ok = answers(app_, client, endpoints::llama_server_url() + "/health", kCycleCheckTimeout);
    }
    if (ollama_ok) {
      decide_when_up(llama_ok);
    } else if (!decide_when_down()) {
      return false;
    }
    // Reflects the chat engine alone: with Ollama down and llama-server answering, this is still
    // READY.
    app_.emit("system-status", json::Value(llama_ok ? "READY" : "STABILIZING"));
    return true;
  }

 private:
  void take_round_result() {
    if (!state_.round_task || !state_.round_task->finished()) return;
    const std::optional<RoundResult> result = state_.round_task->result();
    state_.round_task.reset();
    // A cancelled round leaves the failure count and the next start time as they were, just like a
    // skipped one.
    if (!result) return;
    switch (result->outcome) {
      case PullOutcome::kSkipped:
        break;
      case PullOutcome::kReady:
        state_.next_round_at.reset();
        state_.failed_rounds = 0;
        break;
      case PullOutcome::kFailed: {
        state_.failed_rounds = add_failed_round(state_.failed_rounds);
        const std::chrono::seconds pause = failed_round_pause(state_.failed_rounds);
        // Based on the round's own end, not on this cycle: a first failure that ended 20 s ago
        // leaves 10 s of its 30 s pause.
        state_.next_round_at = result->finished_at + pause;
        log::warn(kLogTarget, "[WATCHDOG] model download failed {} round(s) in a row — next round in {} s",
                  state_.failed_rounds, pause.count());
        break;
      }
    }
  }

  void start_round(std::string_view phase) {
    auto options = app_.state().get<WatchdogOptions>();
    state_.round_task =
        options && options->start_round ? options->start_round(phase) : spawn_ensure_required_models(app_, phase);
  }

  // Recovery is wanted when the chat engine is down and no pull holds the lock, or when Ollama
  // answers after at least one launch. Otherwise the first-boot round starts, if no round has been
  // started yet.
  void decide_when_up(bool llama_ok) {
    state_.gave_up = false;
    // The pull flag is read only while the chat engine is down.
    const bool recover = (!llama_ok && !lock_->held.load()) || state_.attempts != 0;
    if (recover) {
      const bool due = !state_.next_round_at || app_.runtime().clock().steady_now() >= *state_.next_round_at;
      if (!state_.round_task && due) {
        // Cleared only as a round starts; while one is running or not yet due, the count stays and
        // keeps recovery wanted.
        state_.attempts = 0;
        state_.first_boot_done = true;
        start_round("recovery");
      }
    } else if (!state_.first_boot_done) {
      state_.first_boot_done = true;
      start_round("first-boot");
    }
  }

  // False once the runtime stops during the pause before the third start.
  bool decide_when_down() {
    // Keeps later cycles quiet, so the alerts below are not repeated until Ollama answers again
    // and clears the flag.
    if (state_.gave_up) return true;
    // Reached a cycle after the third launch, so that launch has had its chance to answer a probe.
    if (state_.attempts >= kSpawnAttempts) {
      state_.gave_up = true;
      log::error(kLogTarget, "[WATCHDOG] Ollama failed to start after 3 attempts — giving up");
      json::Value error;
      error.member("kind") = "OLLAMA_BOOT_FAIL";
      error.member("reason") = "spawn failed after 3 attempts";
      error.member("attempts") = static_cast<int>(state_.attempts);
      app_.emit("system-error", error);
      emit_model_unavailable(app_,
                             "Ollama failed to start after 3 attempts. Ensure Ollama is installed or the bundled "
                             "binary is intact.");
      return true;
    }
    if (state_.attempts == kSpawnAttempts - 1) {
      log::warn(kLogTarget, "[WATCHDOG] ollama: 3rd spawn attempt — waiting 5 s back-off");
      if (!pause_blocking(app_.runtime(), kThirdSpawnPause)) return false;
    }
    const int n = state_.attempts + 1;
    log::info(kLogTarget, "[WATCHDOG] Spawning ollama sidecar (attempt {})…", n);
    auto command = platform::find_sidecar(platform::kOllamaSidecar);
    if (!command) {
      log::error(kLogTarget, "[WATCHDOG] ollama sidecar not found in bundle: {}", command.error().message);
      emit_model_unavailable(app_, "Ollama sidecar binary missing from installation: " + command.error().message);
      // A missing binary ends the attempts at once, without using up the count.
      state_.gave_up = true;
      return true;
    }
    if (partial_download_present()) {
      log::info(kLogTarget,
                "[WATCHDOG] partial model download found — starting Ollama with OLLAMA_NOPRUNE=1 so it is kept");
      command->env(kNoPruneVar, "1");
    }
    command->arg("serve");
    auto started = companions::start_companion(app_, companions::kOllamaImage, *command);
    if (started) {
      pump_ollama_output(std::move(started->events));
      // The child handle goes; the process runs on until the exit path.
    } else {
      log::error(kLogTarget, "[WATCHDOG] ollama spawn failed (attempt {}): {}", n, started.error().message);
    }
    // Counted after a successful start too: a process that runs but does not answer also uses up
    // an attempt.
    ++state_.attempts;
    return true;
  }

  shell::AppHandle app_;
  // The same lock object the rounds fetch from the app state; here its flag is read and not
  // changed.
  std::shared_ptr<ModelPullLock> lock_;
  WatchdogState state_;
};

}  // namespace

// Sets both fields under one lock, so a reader that sees finished() as true also finds the final
// result.
void RoundTask::finish(std::optional<RoundResult> result) {
  std::lock_guard lock(mu_);
  finished_ = true;
  result_ = result;
}

bool RoundTask::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::optional<RoundResult> RoundTask::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

std::shared_ptr<RoundTask> spawn_ensure_required_models(const shell::AppHandle& app, std::string_view phase) {
  auto task = std::make_shared<RoundTask>();
  auto lock = app.state().get_or_create<ModelPullLock>();
  // The phase is copied into a string because the caller's view may be gone when the task runs.
  const bool posted = app.runtime().post_blocking(
      [app, phase = std::string(phase), lock, task] { task->finish(ensure_required_models(app, phase, lock)); });
  // A task that was not accepted is finished here without a result; otherwise it would look as if
  // it were running forever.
  if (!posted) task->finish(std::nullopt);
  return task;
}

void run_ollama_watchdog(const shell::AppHandle& app) {
  Watchdog watchdog(app);
  if (!watchdog.start()) return;
  while (watchdog.cycle()) {
    if (!pause_blocking(app.runtime(), kWatchdogCycle)) return;
  }
}

void start_ollama_watchdog(const shell::AppHandle& app) {
  app.runtime().post_blocking([app] { run_ollama_watchdog(app); });
}

}  // namespace kestro::llm
