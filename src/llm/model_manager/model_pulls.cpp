/*
 * Brings the required models into the local Ollama server one after another, checks each against
 * the server's own list, and then starts llama-server. A round holds the shared pull lock, works
 * out what is missing, and gives each tag a bounded number of streamed pulls, each followed by a
 * check. The lock is let go before the llama-server start, which the calling thread waits for. An
 * empty optional from the helpers means that the runtime stopped, which callers must keep apart
 * from a failed pull. Progress and alerts leave as app events, not through return values.
 */
#include "llm/model_manager/model_pulls.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pause.h"
#include "endpoints/endpoints.h"
#include "llm/model_manager/llama_server.h"
#include "llm/model_manager/model_lists.h"
#include "llm/model_manager/model_settings.h"
#include "llm/model_manager/pull_stream.h"
#include "net/http_client.h"

namespace kestro::llm {
namespace {

constexpr std::string_view kLogTarget = kModelManagerLogTarget;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Starts llama-server and waits until the start has ended; false when the
// runtime began to stop first.
bool run_llama_server_start(const shell::AppHandle& app) {
  // Shared rather than on the stack, since the start task or the shutdown callback may still call
  // finish after this function has returned.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  auto finish = [wait] {
    std::lock_guard lock(wait->mu);
    wait->done = true;
    wait->cv.notify_all();
  };
  const CancelToken& shutdown = app.runtime().shutdown_token();
  // Registered before the start, so that a shutdown during it can wake the wait. If both callers
  // run finish, the second only sets the flag again.
  const std::uint64_t registration = shutdown.on_cancel(finish);
  start_llama_server_task(app, finish);
  std::unique_lock lock(wait->mu);
  // The predicate also covers a finish that ran before the wait began.
  wait->cv.wait(lock, [&] { return wait->done; });
  lock.unlock();
  shutdown.forget(registration);
  // The flag does not tell who set it, so the token decides. A start that ended just as shutdown
  // began counts as stopped too.
  return !shutdown.cancelled();
}

// One required model: pulled and verified, at most three times. False when
// it is still not listed afterwards; nothing when the runtime stopped.
std::optional<bool> pull_and_verify(const shell::AppHandle& app, std::string_view phase, const std::string& tag) {
  for (int attempt = 1; attempt <= kPullAttempts; ++attempt) {
    log::info(kLogTarget, "[WATCHDOG:{}] pulling {} (attempt {}/{})", phase, tag, attempt, kPullAttempts);
    Status pulled = pull_model_stream(app, tag);
    if (!pulled) {
      log::error(kLogTarget, "[WATCHDOG:{}] pull {} FAILED: {}", phase, tag, pulled.error().message);
      // The last failure leaves without an alert or a pause, because the caller sends the final
      // alert. Three failures thus give two retry alerts and one failure alert.
      if (attempt == kPullAttempts) break;
      emit_pull_alert(app, tag, attempt);
      if (!pause_blocking(app.runtime(), kRetryPause)) return std::nullopt;
      continue;
    }
    // A stream that ended in success is not proof enough: the model counts only once the server
    // lists it after this pause. A failed check uses up an attempt just as a failed pull does.
    if (!pause_blocking(app.runtime(), kVerifyPause)) return std::nullopt;
    if (check_model_installed(tag)) {
      log::info(kLogTarget, "[WATCHDOG:{}] {} verified present in /api/tags", phase, tag);
      return true;
    }
    if (attempt == kPullAttempts) break;
    log::warn(kLogTarget, "[WATCHDOG:{}] pull {} attempt {} completed but model not in /api/tags — retrying", phase,
              tag, attempt);
    emit_pull_alert(app, tag, attempt);
    if (!pause_blocking(app.runtime(), kRetryPause)) return std::nullopt;
  }
  return false;
}

}  // namespace

PullLockHold::PullLockHold(std::shared_ptr<ModelPullLock> lock) : lock_(std::move(lock)) {
  bool expected = false;
  // Only the change from false to true takes the lock, so one of two racing holders wins. A null
  // lock reads as not held.
  held_ = lock_ && lock_->held.compare_exchange_strong(expected, true);
}

PullLockHold::~PullLockHold() { release(); }

void PullLockHold::release() {
  // A hold that was refused must not clear the flag of the real holder. Resetting held_ keeps the
  // destructor from clearing a lock that someone else took after an early release.
  if (held_) lock_->held.store(false);
  held_ = false;
}

std::vector<std::string> required_models(const std::string& chat_model) {
  return {chat_model, std::string(kEmbeddingModel)};
}

Status pull_model_stream(const shell::AppHandle& app, std::string_view tag) {
  json::Value body;
  body.member("name") = tag;
  body.member("stream") = true;
  net::HttpRequest request =
      net::post_json(endpoints::ollama_host() + "/api/pull", body.dump(), std::chrono::seconds(kPullTimeout));
  request.cancel = app.runtime().shutdown_token();

  // The callbacks run on the client's thread, one after the other.
  PullStreamReader reader;
  std::optional<Result<bool>> ended;  // the reader's verdict once it has one
  std::string error_body;
  bool streaming = false;
  const std::string model(tag);
  request.on_chunk = [&](const net::HttpResponse& head, std::string_view chunk) {
    if (!head.success()) {
      error_body.append(chunk);
      return true;
    }
    streaming = true;
    auto fed = reader.feed(chunk, [&](const PullProgress& progress) {
      app.emit("model-download-progress", pull_progress_json(model, progress));
    });
    // False means that the reader wants more. True or an error is final and stops the transfer.
    if (fed && !*fed) return true;
    ended = std::move(fed);
    return false;
  };

  net::HttpClient client;
  auto reply = client.fetch(std::move(request));
  // The reader's verdict comes first, whatever the fetch reports after being stopped from the
  // callback.
  if (ended) {
    if (!*ended) return fail(ended->error().message);
    return ok();
  }
  if (!reply) {
    // The prefix tells a transfer that broke after data had arrived from one that failed before
    // any.
    if (streaming) return fail("PULL_STREAM_ERR: " + reply.error().message);
    return fail("OLLAMA_PULL_ERR: " + reply.error().message);
  }
  if (!reply->success()) return fail("OLLAMA_PULL_HTTP_ERR: " + error_body);
  return reader.finish();
}

void emit_pull_alert(const shell::AppHandle& app, std::string_view tag, int attempt) {
  json::Value payload;
  payload.member("model") = tag;
  if (attempt < kPullAttempts) {
    payload.member("kind") = "MODEL_PULL_RETRYING";
    payload.member("attempt") = attempt;
  } else {
    payload.member("kind") = "MODEL_PULL_FAILED";
    payload.member("reason") = fmt::format("model not found in /api/tags after {} pull attempts", kPullAttempts);
  }
  app.emit("governor-alert", payload);
}

std::optional<RoundResult> ensure_required_models(const shell::AppHandle& app, std::string_view phase,
                                                  std::shared_ptr<ModelPullLock> lock) {
  PullLockHold hold(std::move(lock));
  if (!hold.held()) {
    log::info(kLogTarget, "[WATCHDOG:{}] pull skipped — another pull already in progress", phase);
    return RoundResult{PullOutcome::kSkipped, app.runtime().clock().steady_now()};
  }
  const std::vector<std::string> required = required_models(resolve_active_chat_model(app));
  auto installed = list_ollama_models();
  if (!installed) {
    log::warn(kLogTarget, "[WATCHDOG:{}] Ollama did not list its models — pulling all required", phase);
    // An empty list makes each required tag count as missing.
    installed.emplace();
  }
  const std::vector<std::string> missing = filter_missing_models(required, *installed);
  if (missing.empty()) {
    log::info(kLogTarget, "[WATCHDOG:{}] required models present ({}) — nothing to pull", phase, joined(required));
  }

  PullOutcome outcome = PullOutcome::kReady;
  for (const auto& tag : missing) {
    auto verified = pull_and_verify(app, phase, tag);
    if (!verified) return std::nullopt;
    if (*verified) continue;
    log::error(kLogTarget, "[WATCHDOG:{}] {} failed to verify after {} attempts", phase, tag, kPullAttempts);
    emit_pull_alert(app, tag, kPullAttempts);
    // The loop goes on to the next model, and a later success does not turn the outcome back to
    // ready.
    outcome = PullOutcome::kFailed;
  }
  // Waiting for llama-server is no pull, so another pull may begin meanwhile. The start follows
  // failed pulls as well.
  hold.release();

  if (!run_llama_server_start(app)) return std::nullopt;
  return RoundResult{outcome, app.runtime().clock().steady_now()};
}

}  // namespace kestro::llm
