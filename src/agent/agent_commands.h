// The agent's UI command `agent_continue`: gives a PAUSED task (a planning
// task at its step limit, or one the user paused) more steps and queues it
// again. Blocking (runs on the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::agent {

inline constexpr std::string_view kLogTarget = "kestro_desktop::agent";
inline constexpr std::string_view kAgentResumedEvent = "agent-resumed";
inline constexpr std::int64_t kDefaultExtraSteps = 5;

// "Task <id> is not PAUSED (already resumed or not found)"
std::string not_paused_text(std::string_view id);

// Raises the step limit by max(1, extra) (5 when not given), queues the task,
// emits "agent-resumed" and answers "Task <id> resumed (+<n> steps)".
Result<std::string> agent_continue(const shell::AppHandle& app, const db::DbPool& pool, std::string_view id,
                                   std::optional<std::int64_t> extra_steps);

Status register_agent_commands(shell::CommandRegistry& registry);

}  // namespace kestro::agent
