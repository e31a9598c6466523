/*
 * Builds two one-token completion bodies and posts them in turn, the second from the completion
 * callback of the first. Both go through warm_up, and a constant WarmUpStep supplies what differs
 * between them: log target, wording and time-out. The second request is sent whatever became of
 * the first, because the continuation runs after success, an HTTP error status and a transport
 * failure alike.
 */
#include "llm/inference/prompt_cache.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "chat/chat_rows.h"
#include "llm/client/chat_completion.h"
#include "llm/inference/local_chat.h"
#include "llm/prompts/prompts.h"
#include "net/http_client.h"

namespace kestro::llm {
namespace {

json::Value warm_up_body(std::string_view system, std::string_view user) {
  return llm_client::chat_completion_body(with_system_message(system, {llm_client::chat_message("user", user)}),
                                          {.temperature = json::Value(0), .max_tokens = 1, .cache_prompt = true});
}

// How one warm-up step reports, under its own log target and names.
struct WarmUpStep {
  std::string_view target;
  std::string_view request_name;  // "{} failed: {}", "{} HTTP {}"
  std::string_view cache_name;    // "{} warmed in {} ms"
  Duration timeout;
};

constexpr WarmUpStep kChatStep{kPipelineLogTarget, "[chat] system prompt warm-up", "[chat] system prompt cache",
                               kChatWarmUpTimeout};
constexpr WarmUpStep kRewriteStep{kOrchestratorLogTarget, "[query_rewrite] warm-up", "[query_rewrite] prompt cache",
                                  kRewriteWarmUpTimeout};

// Sends one warm-up request with a client of its own, logs the outcome and
// then runs `next`. The body is discarded as it arrives.
void warm_up(const shell::AppHandle& app, const WarmUpStep& step, const json::Value& body, std::function<void()> next) {
  // The callback below keeps a reference to this scheduler, so the runtime must outlive the
  // request.
  Scheduler& scheduler = app.runtime().scheduler();
  const SteadyTime started = scheduler.clock().steady_now();
  net::HttpRequest request =
      llm_client::chat_completion_request(llm_client::LlamaAddress::kServerHost, body.dump(), step.timeout);
  request.on_chunk = [](const net::HttpResponse&, std::string_view) { return true; };
  auto client = std::make_shared<net::HttpClient>(net::HttpClientOptions{.scheduler = &scheduler});
  // The callback holds a share of the client, which keeps it alive after this function has
  // returned.
  client->send(std::move(request),
               [client, &scheduler, step, started, next = std::move(next)](Result<net::HttpResponse> reply) mutable {
                 if (!reply) {
                   log::warn(step.target, "{} failed: {}", step.request_name, reply.error().message);
                 } else if (!reply->success()) {
                   log::warn(step.target, "{} HTTP {}", step.request_name, net::status_text(reply->status));
                 } else {
                   // Whole milliseconds, rounded down: 1999 microseconds are logged as 1 ms.
                   const auto elapsed =
                       std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.clock().steady_now() - started);
                   log::info(step.target, "{} warmed in {} ms", step.cache_name, elapsed.count());
                 }
                 // The callback gives up its share first, so it does not hold this client while
                 // `next` starts the following request.
                 client.reset();
                 // Calling an empty std::function would throw, and `done` is empty by default.
                 if (next) next();
               });
}

}  // namespace

json::Value chat_warm_up_body(const Clock& clock) {
  // The date opens the prompt, so a body built on another day no longer shares this prefix.
  return warm_up_body(current_date_text(llm::kDefaultPersonaPrompt, clock), "hi");
}

json::Value rewrite_warm_up_body() {
  // The sample exchange goes into the user message, after the instructions, so its wording leaves
  // the shared prefix alone.
  const std::vector<chat::ChatTurn> sample = {{"user", "what is the weather in Paris today?"},
                                              {"assistant", "Sunny, 24\u00B0C."}};
  return warm_up_body(llm::kQueryRewritePrompt, llm::format_recent_turns("and London?", sample));
}

void warm_prompt_caches(const shell::AppHandle& app, std::function<void()> done) {
  // `app` is captured by copy because this function has returned by the time the first reply
  // arrives. The rewrite body is built only then.
  warm_up(app, kChatStep, chat_warm_up_body(app.runtime().clock()), [app, done = std::move(done)]() mutable {
    warm_up(app, kRewriteStep, rewrite_warm_up_body(), std::move(done));
  });
}

}  // namespace kestro::llm
