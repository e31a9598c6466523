#include "query/session/local_requests.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/app_handle.h"

#include "core/vault-engine/onnx_embed.h"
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
  const std::string* content = (*reply)["choices"][0]["message"]["content"].if_string();
  return content != nullptr ? *content : std::string();
}

std::optional<std::vector<float>> wait_for_embedding(const shell::AppHandle& app, std::string_view text,
                                                     const CancelToken& cancel) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::vector<float>> vector;
  };
  auto wait = std::make_shared<Wait>();
  const auto finish = [wait](std::optional<std::vector<float>> vector) {
    std::lock_guard lock(wait->mu);
    if (wait->done) return;
    wait->done = true;
    wait->vector = std::move(vector);
    wait->cv.notify_all();
  };
  const std::uint64_t on_cancel = cancel.on_cancel([finish] { finish(std::nullopt); });
  // The embedder never answers once the runtime stops.
  const CancelToken& shutdown = app.runtime().shutdown_token();
  const std::uint64_t on_shutdown = shutdown.on_cancel([finish] { finish(std::nullopt); });
  onnx_embed::model_of(app)->embed_text_onnx(text, [finish](Result<onnx_embed::Embedding> embedding) {
    finish(embedding ? std::optional<std::vector<float>>(std::move(*embedding)) : std::nullopt);
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->done; });
  cancel.forget(on_cancel);
  shutdown.forget(on_shutdown);
  return std::move(wait->vector);
}

}  // namespace kestro::query_session
