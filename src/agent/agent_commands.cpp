/*
 * Implements the command that resumes a paused task. The registered handler unpacks the call and
 * hands it to agent_continue, which changes the task in the database first and only then tells the
 * UI, so a failed change emits no event.
 */
#include "agent/agent_commands.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/log.h"
#include "task_queue/task_commands.h"

namespace kestro::agent {

std::string not_paused_text(std::string_view id) {
  return fmt::format("Task {} is not PAUSED (already resumed or not found)", id);
}

Result<std::string> agent_continue(const shell::AppHandle& app, const db::DbPool& pool, std::string_view id,
                                   std::optional<std::int64_t> extra_steps) {
  // An explicit 0 or -4 becomes 1; only an absent value selects the default of 5.
  const std::int64_t n = extra_steps ? std::max<std::int64_t>(*extra_steps, 1) : kDefaultExtraSteps;
  KESTRO_TRY(const bool changed, task_queue::continue_paused_task(pool, id, n));
  // No change means the task was not paused, so a second resume of the same task ends here with an
  // error.
  if (!changed) return fail(not_paused_text(id));
  json::Object payload;
  payload.insert_or_assign("taskId", json::Value(std::string(id)));
  payload.insert_or_assign("extraSteps", json::Value(n));
  app.emit(kAgentResumedEvent, json::Value(std::move(payload)));
  log::info(kLogTarget, "[PLANNING] task={} resumed with +{} steps budget", id, n);
  return fmt::format("Task {} resumed (+{} steps)", id, n);
}

Status register_agent_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "agent_continue",
      [](const shell::CommandCall& c) -> shell::Reply {
        KESTRO_TRY(std::string text,
                   agent_continue(c.app(), c.state<db::DbPool>(), c.text("taskId"), c.optional_integer("extraSteps")));
        return json::Value(std::move(text));
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking());
}

}  // namespace kestro::agent
