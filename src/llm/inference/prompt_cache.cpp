#include "llm/inference/prompt_cache.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "chat/chat_rows.h"
#include "endpoints/endpoints.h"
#include "llm/inference/local_chat.h"
#include "net/http_client.h"
#include "llm/prompts/prompts.h"

namespace kestro::llm {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

json::Value warm_up_body(std::string_view system, std::string_view user) {
  json::Value question;
  question.member("role") = "user";
  question.member("content") = user;
  json::Value body;
  body.member("messages") = with_system_message(system, {std::move(question)});
  body.member("temperature") = 0;
  body.member("max_tokens") = 1;
  body.member("cache_prompt") = true;
  body.member("stream") = false;
  body.member("chat_template_kwargs").member("enable_thinking") = false;
  return body;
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
  Scheduler& scheduler = app.runtime().scheduler();
  const SteadyTime started = scheduler.clock().steady_now();
  net::HttpRequest request =
      net::post_json(llama_server_host() + std::string(kChatPath), body.dump(), step.timeout);
  request.on_chunk = [](const net::HttpResponse&, std::string_view) { return true; };
  auto client = std::make_shared<net::HttpClient>(net::HttpClientOptions{.scheduler = &scheduler});
  client->send(std::move(request), [client, &scheduler, step, started,
                                    next = std::move(next)](Result<net::HttpResponse> reply) mutable {
    if (!reply) {
      log::warn(step.target, "{} failed: {}", step.request_name, reply.error().message);
    } else if (!reply->success()) {
      log::warn(step.target, "{} HTTP {}", step.request_name, net::status_text(reply->status));
    } else {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.clock().steady_now() - started);
      log::info(step.target, "{} warmed in {} ms", step.cache_name, elapsed.count());
    }
    client.reset();
    if (next) next();
  });
}

}  // namespace

std::string llama_server_host() { return endpoints::llama_server_host(); }

json::Value chat_warm_up_body(const Clock& clock) {
  return warm_up_body(current_date_text(llm::kDefaultPersonaPrompt, clock), "hi");
}

json::Value rewrite_warm_up_body() {
  const std::vector<chat::ChatTurn> sample = {{"user", "what is the weather in Paris today?"},
                                              {"assistant", "Sunny, 24\u00B0C."}};
  return warm_up_body(llm::kQueryRewritePrompt, llm::format_recent_turns("and London?", sample));
}

void warm_prompt_caches(const shell::AppHandle& app, std::function<void()> done) {
  warm_up(app, kChatStep, chat_warm_up_body(app.runtime().clock()),
          [app, done = std::move(done)]() mutable {
            warm_up(app, kRewriteStep, rewrite_warm_up_body(), std::move(done));
          });
}

}  // namespace kestro::llm
