/*
 * Runs the two feedback commands through one shared path: start recording a learning event, then
 * apply the verdict to intent memory. The commands differ in event name, in the parameters passed
 * on and in how they treat failure: the explicit one returns the error to its caller, the implicit
 * one logs it and answers null. Registration binds both to the shell's command names and argument
 * keys.
 */
#include "chat/feedback_commands.h"

#include <string>

#include "base/log.h"
#include "db/pool.h"
#include "intent_memory/feedback.h"
#include "intent_memory/maintenance.h"
#include "metrics/learning_events.h"
#include "net/http_client.h"

namespace kestro::chat {
namespace {

Status learn_from(const shell::AppHandle& app, const db::DbPool& pool, std::string_view query_text, bool positive,
                  std::string event, const intent_memory::FeedbackParams& params) {
  // The event is recorded whatever the feedback's outcome.
  metrics::spawn_learning_event(app.runtime(), pool, std::move(event));
  // The client lives for this call only and holds a pointer to the runtime's scheduler, which
  // therefore has to outlive the call.
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  return intent_memory::apply_intent_feedback(pool, client, query_text, positive, params);
}

}  // namespace

Result<json::Value> submit_message_feedback(const shell::AppHandle& app, const db::DbPool& pool,
                                            std::string_view query_text, bool positive) {
  KESTRO_TRY_STATUS(learn_from(app, pool, query_text, positive, positive ? "thumb_up" : "thumb_down",
                               intent_memory::kExplicitFeedback));
  return json::Value();
}

json::Value submit_implicit_feedback(const shell::AppHandle& app, const db::DbPool& pool, std::string_view query_text,
                                     bool positive) {
  const Status applied = learn_from(app, pool, query_text, positive, positive ? "implicit_pos" : "implicit_neg",
                                    intent_memory::kImplicitFeedback);
  if (!applied) {
    log::debug(intent_memory::kIntentLogTarget, "[intent_memory] implicit feedback skipped: {}",
               applied.error().message);
  }
  return json::Value();
}

Status register_feedback_commands(shell::CommandRegistry& registry) {
  // Both handlers fetch the pool with c.state<db::DbPool>(), so the state declared here must keep
  // that type.
  const auto options = shell::HandlerOptions().state<db::DbPool>("pool").run_blocking();
  // If this registration fails, the function returns before the second command is added.
  KESTRO_TRY_STATUS(registry.add(
      "submit_message_feedback",
      [](const shell::CommandCall& c) -> shell::Reply {
        return submit_message_feedback(c.app(), c.state<db::DbPool>(), c.text("queryText"), c.boolean("positive"));
      },
      options));
  return registry.add(
      "submit_implicit_feedback",
      [](const shell::CommandCall& c) -> shell::Reply {
        return submit_implicit_feedback(c.app(), c.state<db::DbPool>(), c.text("queryText"), c.boolean("positive"));
      },
      options);
}

}  // namespace kestro::chat
