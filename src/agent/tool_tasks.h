// The agent's single-tool tasks that the executor runs: fs_read reads one
// text file under the vault root (never the credential store file, the
// backend companion's folder or the database files of the data folder), web_search asks the providers (holding the
// web-search client's lock for the whole search, never the orchestrator's)
// and records the search as a document without chunks, python_exec refuses
// (no script runs in this build). Failures begin with "TOOL_ERR: ". Any
// other task type is a route-model probe: the id of the model a chat
// question with the payload's text would be routed to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/task_executor.h"
#include "base/result.h"

namespace kestro::agent {

// The largest file fs_read gives back, in bytes.
inline constexpr std::uintmax_t kFsReadLimit = 1000000;
// The longest web_search query, in bytes once trimmed.
inline constexpr std::size_t kWebSearchQueryLimit = 500;

// The vault root, copied under the orchestrator's lock (the context's
// orchestrator, else the app state's); absent without one.
std::optional<std::filesystem::path> vault_root(const TaskContext& context);

Result<std::string> fs_read_task(const TaskContext& context, const TaskRun& task);
Result<std::string> python_exec_task(const TaskContext& context, const TaskRun& task);
// The providers' results as a JSON array of {"title", "url", "snippet"}.
Result<std::string> web_search_task(const TaskContext& context, const TaskRun& task);
// The route model's id ("llama3.1:8b", "qwen2.5:3b", "GROUND_TRUTH_INJECTION"),
// which also becomes the orchestrator's current route model; no model is called.
Result<std::string> route_model_probe(const TaskContext& context, const TaskRun& task);

}  // namespace kestro::agent
