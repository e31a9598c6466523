// The commands that manage the models inside the local model server:
// download_bootstrap_model (a pull with progress events, one at a time
// through ModelPullLock), list_local_models and delete_local_model.
#pragma once

#include "base/result.h"
#include "shell/dispatch.h"

namespace kestro::llm {

inline constexpr std::string_view kOllamaNotRunning =
    "Ollama is not running. Please ensure Ollama is installed and running, then restart KESTRO.";
inline constexpr int kReadinessTries = 6;

Status register_local_model_commands(shell::CommandRegistry& registry);

}  // namespace kestro::llm
