/*
 * Builds a chat message, posts a finished body to the local server and digs the text out of a
 * reply, as separate steps that the caller joins.
 */
#include "query/session/local_requests.h"

#include "endpoints/endpoints.h"
#include "net/http_client.h"

namespace kestro::query_session {

json::Value chat_message(std::string_view role, std::string_view content) {
  json::Value message;
  message.member("role") = role;
  message.member("content") = content;
  return message;
}

Result<net::HttpResponse> post_local_completion(Runtime& runtime, const json::Value& body, Duration timeout,
                                                const CancelToken& cancel) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &runtime.scheduler()});
  net::HttpRequest request =
      net::post_json(endpoints::llama_server_url() + std::string(kChatCompletionsPath), body.dump(), timeout);
  request.cancel = cancel;
  return client.fetch(std::move(request));
}

std::optional<std::string> completion_content(std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) return std::nullopt;
  // The pointer looks into `reply`, so the text is copied out before that value goes. A body of
  // `{"choices":[]}` ends here with the empty text, while a truncated one has already returned
  // nullopt.
  const std::string* content = (*reply)["choices"][0]["message"]["content"].if_string();
  return content != nullptr ? *content : std::string();
}

}  // namespace kestro::query_session
