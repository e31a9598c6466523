/*
 * Answers a chat question through the provider named in the configuration. The settings are read
 * on a blocking task; the continuation then either hands everything to the local stream or builds
 * one cloud request, in the Anthropic or the OpenAI-compatible shape. The cloud reply is reduced
 * to a trimmed text or an error with the key taken out, sent to the window as one event on
 * success, and then posted to the caller's completion. The answer's label is derived from the same
 * settings by a separate read.
 */
#include "llm/inference/chat_inference.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "config/config_store.h"
#include "db/db_startup.h"
#include "llm/client/chat_completion.h"
#include "llm/prompts/prompts.h"
#include "net/http_client.h"
#include "text/unicode.h"

namespace kestro::llm {
namespace {

constexpr std::string_view kLocalProvider = "ollama";
constexpr std::string_view kOpenAiChatPath = "/chat/completions";
constexpr std::string_view kAnthropicMessagesPath = "/v1/messages";
// Shorter texts are no real key, and replacing them would garble the text.
constexpr std::size_t kShortestRedactedKey = 8;

// What one call needs to know of the configuration. For the local engine only `provider` is
// filled; `base_url` is filled for the OpenAI-compatible service alone, since the Anthropic
// address comes from elsewhere.
struct ChatSettings {
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::optional<std::string> model_override;
};

// Every setting is read afresh; a failed read counts as unset.
ChatSettings read_chat_settings(const shell::AppHandle& app, const db::DbPool& pool) {
  auto store = db::shared_credential_store(app);
  auto read = [&](std::string_view key) -> std::optional<std::string> {
    // Without a credential store every setting counts as unset, the provider included, so the call
    // falls back to the local engine.
    if (!store) return std::nullopt;
    auto value = config::read_config_value(pool, **store, key);
    if (!value) return std::nullopt;
    return *value;
  };
  ChatSettings settings;
  // The name is kept as configured, even an unknown one; the callers compare it exactly and treat
  // whatever they don't recognise as local.
  settings.provider = read(kChatProviderKey).value_or(std::string(kLocalProvider));
  if (settings.provider == kClaudeProvider) {
    settings.api_key = read(kChatApiKeyKey).value_or("");
    settings.model_override = read(kChatModelOverrideKey);
  } else if (settings.provider == kOpenAiCompatProvider) {
    settings.base_url = read(kChatApiBaseUrlKey).value_or(std::string(kDefaultOpenAiBaseUrl));
    settings.api_key = read(kChatApiKeyKey).value_or("");
    settings.model_override = read(kChatModelOverrideKey);
  }
  return settings;
}

// Reads the environment at every request, so a replaced address takes effect at once. The base is
// used as it stands: unlike openai_url, trailing slashes are not removed.
std::string anthropic_url() {
  const char* env = std::getenv(kAnthropicUrlVar);
  std::string base = env != nullptr ? std::string(env) : std::string(kAnthropicApiUrl);
  return base + std::string(kAnthropicMessagesPath);
}

// The configured base may end in any number of slashes: "/v1//" becomes "/v1" and then
// "/v1/chat/completions". The "/v1" itself must be part of the base, as it isn't added here.
std::string openai_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kOpenAiChatPath);
}

// The key and the prompt go to the configured service only, and its reply is
// read up to the chat reply bound.
void keep_with_service(net::HttpRequest& request) {
  request.same_origin_redirects_only = true;
  request.max_body_bytes = llm_client::kMaxChatReplyBytes;
}

// The Anthropic shape: the system prompt is a top-level member, not a message, and the key travels
// in "x-api-key". "max_tokens" is the fixed kClaudeMaxTokens, not the caller's limit.
net::HttpRequest claude_request(const ChatSettings& settings, const std::string& system_prompt, json::Array messages,
                                std::optional<double> temperature) {
  json::Value body;
  body.member("model") = settings.model_override.value_or(std::string(kDefaultClaudeModel));
  body.member("max_tokens") = kClaudeMaxTokens;
  body.member("system") = system_prompt;
  body.member("messages") = std::move(messages);
  if (temperature) body.member("temperature") = *temperature;
  net::HttpRequest request = net::post_json(anthropic_url(), body.dump(), kCloudRequestTimeout);
  request.headers.emplace_back("x-api-key", settings.api_key);
  request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  keep_with_service(request);
  return request;
}

// The OpenAI-compatible shape: the system prompt joins the messages, and "stream" is false because
// cloud_answer reads one whole JSON document. `model` counts only when no override is set.
net::HttpRequest openai_request(const ChatSettings& settings, const std::string& model,
                                const std::string& system_prompt, json::Array messages,
                                std::optional<double> temperature) {
  json::Value body;
  body.member("model") = settings.model_override.value_or(model);
  body.member("messages") = with_system_message(system_prompt, std::move(messages));
  body.member("stream") = false;
  if (temperature) body.member("temperature") = *temperature;
  net::HttpRequest request = net::post_json(openai_url(settings.base_url), body.dump(), kCloudRequestTimeout);
  request.headers.emplace_back("Authorization", "Bearer " + settings.api_key);
  keep_with_service(request);
  return request;
}

// The answer text of a cloud reply, trimmed, or the failure.
Result<std::string> cloud_answer(const Result<net::HttpResponse>& reply, bool claude) {
  // A reply over the bound is also a failed result, so it must be told apart before the general
  // test below, which would report the service as unreachable.
  if (!reply && net::failure_kind(reply.error()) == net::FailureKind::kBodyTooLong) {
    // The shift turns bytes into MiB: 16777216 >> 20 is 16.
    return fail(fmt::format("CLOUD_ERROR: the chat service's reply is longer than {} MiB",
                            llm_client::kMaxChatReplyBytes >> 20));
  }
  if (!reply) return fail("CLOUD_UNREACHABLE: " + reply.error().message);
  if (!reply->success()) {
    // The body of an error reply can hold any bytes; it is made valid UTF-8 before it goes into a
    // text.
    return fail(fmt::format("CLOUD_ERROR {}: {}", net::status_text(reply->status), utf8::to_valid(reply->body)));
  }
  auto parsed = json::parse(reply->body);
  if (!parsed) return fail("CLOUD_PARSE: " + parsed.error().message);
  // Only the first content block or first choice is read. A missing member or an empty array ends,
  // like null, in the "no content" failure below, whereas an empty string is a successful empty
  // answer.
  const json::Value& answer = claude ? (*parsed)["content"][0]["text"] : (*parsed)["choices"][0]["message"]["content"];
  const std::string* text = answer.if_string();
  if (text == nullptr) return fail(std::string(kCloudEmptyText));
  return std::string(text::trim_white_space(*text));
}

// A key that a server or the client echoes back stays out of our texts.
Result<std::string> without_key(Result<std::string> result, const std::string& key) {
  // A successful answer passes unchanged. The length test also keeps an empty key out of the loop,
  // where it would be found in every text again and again.
  if (result || key.size() < kShortestRedactedKey) return result;
  std::string message = std::move(result.error().message);
  for (std::size_t at; (at = message.find(key)) != std::string::npos;) message.replace(at, key.size(), log::kRedacted);
  return fail(std::move(message));
}

void send_cloud_chat(const shell::AppHandle& app, const ChatSettings& settings, std::string q, const std::string& model,
                     const std::string& system_prompt, json::Array messages, std::optional<double> temperature,
                     ChatDone done) {
  // Chooses both the request's shape and, in the completion, how the reply is read; the two must
  // agree.
  const bool claude = settings.provider == kClaudeProvider;
  // The service is not this device: the persona does not claim to run on it.
  const std::string cloud_prompt = without_on_device_claim(system_prompt);
  net::HttpRequest request = claude ? claude_request(settings, cloud_prompt, std::move(messages), temperature)
                                    : openai_request(settings, model, cloud_prompt, std::move(messages), temperature);
  // The completion holds the client; it ends with the one request.
  auto client = std::make_shared<net::HttpClient>(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  // The completion runs after this function has returned, so it owns copies of what it needs, the
  // key among them, and nothing refers to `settings`.
  client->send(std::move(request), [client, app, q = std::move(q), claude, key = settings.api_key,
                                    done = std::move(done)](Result<net::HttpResponse> reply) mutable {
    Result<std::string> answer = without_key(cloud_answer(reply, claude), key);
    // The event goes out before the completion is posted, and a failure emits none.
    if (answer) app.emit(kChatTokenEvent, chat_token_payload(q, *answer));
    // `done` is posted to the runtime rather than called here, so the caller's code does not run
    // inside the client's own completion.
    app.runtime().post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    // The client and its completion may hold each other; letting go here ends that once the reply
    // is handled.
    client.reset();
  });
}

// The host (and port) of a base address, without any user name or password.
std::string service_host(std::string_view base_url) {
  const std::size_t scheme = base_url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
  // The path is cut off first, so that an '@' in a path or query is not taken for the end of a
  // user name. "u:p@host:8443/v1" becomes "u:p@host:8443" here and "host:8443" below.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so a password that itself contains one is removed whole.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

}  // namespace

// The model fallbacks repeat those of claude_request and openai_request and must change with them.
// The settings are read separately from run_chat_inference, so a change between the two calls
// shows in only one of them.
std::string chat_answer_label(const shell::AppHandle& app, const db::DbPool& pool, const std::string& model) {
  const ChatSettings settings = read_chat_settings(app, pool);
  if (settings.provider == kClaudeProvider) {
    return fmt::format("{} ({})", settings.model_override.value_or(std::string(kDefaultClaudeModel)),
                       kClaudeServiceName);
  }
  if (settings.provider == kOpenAiCompatProvider) {
    return fmt::format("{} ({})", settings.model_override.value_or(model), service_host(settings.base_url));
  }
  return model;
}

void run_chat_inference(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool, std::string q,
                        std::string model, std::string system_prompt, json::Array messages,
                        std::optional<double> temperature, std::uint32_t max_tokens, ChatDone done) {
  // The settings come from the database: blocking work.
  app.runtime().spawn_blocking(
      [app, pool] { return read_chat_settings(app, *pool); },
      [app, q = std::move(q), model = std::move(model), system_prompt = std::move(system_prompt),
       messages = std::move(messages), temperature, max_tokens, done = std::move(done)](ChatSettings settings) mutable {
        // Exact comparison: an unset, misspelt or differently capitalised provider takes the local
        // engine, so no prompt leaves for a cloud service by mistake. `max_tokens` is passed on
        // only along this path.
        if (settings.provider != kClaudeProvider && settings.provider != kOpenAiCompatProvider) {
          return stream_local_chat(app, std::move(q), std::move(system_prompt), std::move(messages), temperature,
                                   max_tokens, std::move(done));
        }
        send_cloud_chat(app, settings, std::move(q), model, system_prompt, std::move(messages), temperature,
                        std::move(done));
      });
}

}  // namespace kestro::llm
