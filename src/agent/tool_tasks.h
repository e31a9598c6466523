// The agent's single-tool tasks that the executor runs: fs_read reads one
// text file under the vault root, python_exec refuses (no script runs in
// this build). Failures begin with "TOOL_ERR: ".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/task_executor.h"
#include "base/result.h"

namespace kestro::agent {

// The largest file fs_read gives back, in bytes.
inline constexpr std::uintmax_t kFsReadLimit = 1000000;

// The vault root, copied under the orchestrator's lock (the context's
// orchestrator, else the app state's); absent without one.
std::optional<std::filesystem::path> vault_root(const TaskContext& context);

Result<std::string> fs_read_task(const TaskContext& context, const TaskRun& task);
Result<std::string> python_exec_task(const TaskContext& context, const TaskRun& task);

}  // namespace kestro::agent
