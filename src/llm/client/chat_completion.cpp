/*
 * Covers one chat exchange with llama-server from address to answer. chat_completion_body builds
 * the JSON, chat_completion_request wraps its text with address, path and limits,
 * post_chat_completion sends that and waits, and completion_content takes the answer out of the
 * reply body. No state is kept between calls.
 */
#include "llm/client/chat_completion.h"

#include <utility>

#include "endpoints/endpoints.h"
#include "net/http_client.h"

namespace kestro::llm_client {

std::string llama_server_address(LlamaAddress setting) {
  switch (setting) {
    case LlamaAddress::kServerUrl:
      return endpoints::llama_server_url();
    case LlamaAddress::kServerHost:
      return endpoints::llama_server_host();
  }
  // Both enumerators return above; this gives a value outside them a result too.
  return endpoints::llama_server_url();
}

json::Value chat_message(std::string_view role, std::string_view content) {
  json::Value message;
  message.member("role") = role;
  message.member("content") = content;
  return message;
}

json::Value chat_completion_body(json::Array messages, const CompletionOptions& options) {
  json::Value body;
  body.member("messages") = std::move(messages);
  body.member("stream") = options.stream;
  if (options.temperature) body.member("temperature") = *options.temperature;
  // The test is whether the option is set, not whether it is nonzero, so a limit of 0 is sent as
  // 0.
  if (options.max_tokens) body.member("max_tokens") = *options.max_tokens;
  if (options.cache_prompt) body.member("cache_prompt") = true;
  body.member("chat_template_kwargs").member("enable_thinking") = false;
  return body;
}

net::HttpRequest chat_completion_request(LlamaAddress setting, std::string body, Duration timeout) {
  net::HttpRequest request =
      net::post_json(llama_server_address(setting) + std::string(kChatCompletionsPath), std::move(body), timeout);
  request.max_body_bytes = kMaxChatReplyBytes;
  // Keeps redirects on the configured server's origin, so the messages in the body do not travel
  // to another host.
  request.same_origin_redirects_only = true;
  return request;
}

Result<net::HttpResponse> post_chat_completion(Scheduler& scheduler, LlamaAddress setting, std::string body,
                                               Duration timeout, const CancelToken& cancel) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &scheduler});
  net::HttpRequest request = chat_completion_request(setting, std::move(body), timeout);
  request.cancel = cancel;
  return client.fetch(std::move(request));
}

Result<std::optional<std::string>> completion_content(std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) return fail(std::move(reply).error());
  // A missing step yields a value that is not a string, so one null check covers the whole path:
  // {"choices":[]} ends here as nullptr.
  const std::string* content = (*reply)["choices"][0]["message"]["content"].if_string();
  // An empty optional inside a successful Result keeps "no text" apart from the error for a body
  // that is not JSON.
  if (content == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(*content);
}

}  // namespace kestro::llm_client
