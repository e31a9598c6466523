/*
 * Implements three commands that talk to the Ollama server over HTTP, and the function that
 * registers them. Each handler builds its own client and reads the host on every call, so no
 * connection or address outlives a command. A download takes the shared pull lock, announces
 * itself, probes the server until it answers and then hands over to the pull stream. Listing and
 * deleting send a single request and never touch the lock.
 */
#include "llm/model_manager/local_model_commands.h"

#include "base/pause.h"
#include "endpoints/endpoints.h"
#include "llm/model_manager/model_lists.h"
#include "llm/model_manager/model_pulls.h"
#include "llm/model_manager/pull_stream.h"
#include "net/http_client.h"

namespace kestro::llm {
namespace {

constexpr auto kTagsTimeout = std::chrono::seconds(5);
constexpr auto kDeleteTimeout = std::chrono::seconds(30);

// Only the status is set; the other progress members keep their defaults and reach the event as
// completed 0, total 0 and done false.
void emit_download_status(const shell::AppHandle& app, std::string_view model, std::string status) {
  app.emit("model-download-progress", pull_progress_json(model, PullProgress{.status = std::move(status)}));
}

// Whether GET /api/tags answers 2xx within six tries, 5 s after each
// failed one.
Result<bool> ollama_ready(const shell::AppHandle& app) {
  net::HttpClient client;
  for (int attempt = 1; attempt <= kReadinessTries; ++attempt) {
    net::HttpRequest request = net::get(endpoints::ollama_host() + "/api/tags", kTagsTimeout);
    request.cancel = app.runtime().shutdown_token();
    auto reply = client.fetch(std::move(request));
    // A failed fetch and a non-2xx answer count alike as a failed try, and the fetch error is
    // dropped. The function's own error comes only from the pause.
    if (reply && reply->success()) return true;
    // The sixth failure is followed by a pause too, so six instant failures take 30 s before the
    // result is false.
    KESTRO_TRY_STATUS(pause_blocking(app.runtime(), kRetryPause));
  }
  return false;
}

shell::Reply download_bootstrap_model(const shell::CommandCall& call) {
  const shell::AppHandle& app = call.app();
  const std::string model = call.text("model");
  // Taken before the first event, so a refused download emits nothing. As a local it is released
  // on every return path below, including the early ones inside the macros.
  PullLockHold hold(call.shared_state<ModelPullLock>());
  if (!hold.held()) return fail(std::string(kPullInProgress));
  emit_download_status(app, model, "Connecting…");
  KESTRO_TRY(bool ready, ollama_ready(app));
  if (!ready) {
    emit_download_status(app, model, std::string(kOllamaNotRunning));
    return fail(std::string(kOllamaNotRunning));
  }
  KESTRO_TRY_STATUS(pull_model_stream(app, model));
  return json::Value();
}

shell::Reply list_local_models(const shell::CommandCall&) {
  net::HttpClient client;
  KESTRO_TRY(auto reply, client.fetch(net::get(endpoints::ollama_host() + "/api/tags", kTagsTimeout)));
  json::Array entries;
  // An error status gives an empty list, whereas a failed fetch or a body that does not parse
  // fails the command.
  if (!reply.success()) return json::Value(std::move(entries));
  KESTRO_TRY(auto body, json::parse(reply.body));
  const json::Value* models = body.find("models");
  if (models == nullptr || !models->is_array()) return json::Value(std::move(entries));
  for (const auto& element : *models->if_array()) entries.push_back(local_model_entry_json(element));
  return json::Value(std::move(entries));
}

shell::Reply delete_local_model(const shell::CommandCall& call) {
  json::Value body;
  body.member("name") = call.text("name");
  net::HttpRequest request = net::post_json(endpoints::ollama_host() + "/api/delete", body.dump(), kDeleteTimeout);
  // Ollama's delete endpoint expects a JSON body with the DELETE method, so the POST request is
  // built first and its method replaced.
  request.method = "DELETE";
  net::HttpClient client;
  KESTRO_TRY(auto reply, client.fetch(std::move(request)));
  // A 404 means the model is already gone, so repeating a delete succeeds.
  if (reply.status == 404 || reply.success()) return json::Value();
  return fail("Ollama returned " + net::status_text(reply.status));
}

}  // namespace

Status register_local_model_commands(shell::CommandRegistry& registry) {
  // The handlers block in fetches and pauses, hence run_blocking. The first registration that
  // fails ends the function, leaving earlier ones in place.
  KESTRO_TRY_STATUS(registry.add("download_bootstrap_model", download_bootstrap_model,
                                 shell::HandlerOptions().state<ModelPullLock>("pullLock").run_blocking()));
  KESTRO_TRY_STATUS(registry.add("list_local_models", list_local_models, shell::HandlerOptions().run_blocking()));
  return registry.add("delete_local_model", delete_local_model, shell::HandlerOptions().run_blocking());
}

}  // namespace kestro::llm
