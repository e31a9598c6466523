// The Ollama watchdog: one task for the life of the process that keeps the
// local model server and the chat engine usable. At start it keeps an Ollama
// that already answers, or stops one that a crashed run of this program left
// behind; then every 30 seconds it checks Ollama and llama-server, starts the
// Ollama sidecar when it does not answer (three attempts, then it gives up
// until Ollama answers again), tells the window whether the chat engine is
// ready, and starts model rounds (ensure_required_models) while the chat
// engine is down, pausing longer after each failed round.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "llm/model_manager/model_pulls.h"
#include "shell/app_handle.h"

namespace kestro::llm {

inline constexpr std::string_view kWatchdogTarget = "kestro_desktop::llm::watchdog";
inline constexpr auto kWatchdogCycle = std::chrono::seconds(30);
inline constexpr auto kStartCheckTimeout = std::chrono::seconds(3);
inline constexpr auto kCycleCheckTimeout = std::chrono::seconds(5);
inline constexpr auto kStaleClearPause = std::chrono::seconds(2);
inline constexpr auto kThirdSpawnPause = std::chrono::seconds(5);

// A model round running on its own; the watchdog looks at it once a cycle.
class RoundTask {
 public:
  // Called once by the round: its result, or nothing when it was cancelled.
  void finish(std::optional<RoundResult> result);
  bool finished() const;
  // The result once finished (nothing while running or when cancelled).
  std::optional<RoundResult> result() const;

 private:
  mutable std::mutex mu_;
  bool finished_ = false;
  std::optional<RoundResult> result_;
};

// Starts ensure_required_models(app, phase, the ModelPullLock) on the
// blocking pool.
std::shared_ptr<RoundTask> spawn_ensure_required_models(const shell::AppHandle& app, std::string_view phase);

// A managed state that tests put in place: how model rounds are started
// (spawn_ensure_required_models when unset).
struct WatchdogOptions {
  std::function<std::shared_ptr<RoundTask>(std::string_view phase)> start_round;
};

// The watchdog's body; returns only once the runtime begins to stop.
// Blocks the calling thread (a blocking-pool thread).
void run_ollama_watchdog(const shell::AppHandle& app);

// Starts run_ollama_watchdog on the blocking pool.
void start_ollama_watchdog(const shell::AppHandle& app);

}  // namespace kestro::llm
