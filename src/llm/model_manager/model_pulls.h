// Model pulls through the local model server: one model's pull stream with
// its progress events, and the round that makes sure the two models the
// local features need (the chat model and the embedding model) are
// installed before llama-server is (re)started.
//
// Only one pull runs in the whole program at a time: whoever pulls takes
// ModelPullLock first and gives up at once when it is held. Everything here
// blocks the calling thread (the blocking pool); the pauses run on the
// runtime's scheduler, request time-outs on the real clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "llm/model_manager/ollama_models.h"
#include "shell/app_handle.h"

namespace kestro::llm {

inline constexpr std::string_view kEmbeddingModel = "nomic-embed-text";
inline constexpr std::string_view kPullInProgress = "A model pull is already in progress. Please wait.";
inline constexpr int kPullAttempts = 3;
inline constexpr auto kPullTimeout = std::chrono::seconds(300);
inline constexpr auto kVerifyPause = std::chrono::seconds(2);
inline constexpr auto kRetryPause = std::chrono::seconds(5);

// Clears a held ModelPullLock when it goes, whichever way its holder ends.
class PullLockHold {
 public:
  // Takes the lock; held() tells whether it was free.
  explicit PullLockHold(std::shared_ptr<ModelPullLock> lock);
  ~PullLockHold();
  PullLockHold(const PullLockHold&) = delete;
  PullLockHold& operator=(const PullLockHold&) = delete;
  bool held() const { return held_; }
  // Clears the lock now (once).
  void release();

 private:
  std::shared_ptr<ModelPullLock> lock_;
  bool held_ = false;
};

// The chat model, then the embedding model (not de-duplicated).
std::vector<std::string> required_models(const std::string& chat_model);

// Pulls `tag` through POST {ollama_host}/api/pull (300 s for the request and
// its whole stream), sending "model-download-progress" for every JSON line
// of the stream. Succeeds once the stream says "success". No retries.
Status pull_model_stream(const shell::AppHandle& app, std::string_view tag);

// "governor-alert": "MODEL_PULL_RETRYING" for attempts 1 and 2,
// "MODEL_PULL_FAILED" from 3 on.
void emit_pull_alert(const shell::AppHandle& app, std::string_view tag, int attempt);

enum class PullOutcome : std::uint8_t { kSkipped = 0, kReady = 1, kFailed = 2 };

struct RoundResult {
  PullOutcome outcome = PullOutcome::kSkipped;
  SteadyTime finished_at{};
};

// One model round: takes the lock (Skipped at once when it is held), pulls
// and verifies each missing required model (three attempts each), clears
// the lock, then runs the llama-server start and waits for its end.
// `phase` ("first-boot" or "recovery") only names the round in the log.
// Nothing when the runtime stopped under the round (the lock is cleared
// then too).
std::optional<RoundResult> ensure_required_models(const shell::AppHandle& app, std::string_view phase,
                                                  std::shared_ptr<ModelPullLock> lock);

}  // namespace kestro::llm
