// The Ollama process as a companion: the reader of its output (each line
// logged at the level its content calls for) and the command that starts
// Ollama when nothing listens where the program expects it.
#pragma once

#include <string>

#include "base/json/record.h"
#include "base/result.h"
#include "base/runtime.h"
#include "platform/sidecar.h"
#include "shell/dispatch.h"

namespace kestro::llm {

inline constexpr auto kLaunchConnectTimeout = std::chrono::milliseconds(500);
inline constexpr const char* kNoPruneVar = "OLLAMA_NOPRUNE";

// Logs each output line of one Ollama process until it terminates ("[OLLAMA]
// process exited (code …)"). Runs on a thread of its own, so it never
// refers to a runtime that has gone.
void pump_ollama_output(Channel<platform::SidecarEvent> events);

// Whether a TCP connection to host:port is accepted within `timeout`.
// Blocks the calling thread.
bool accepts_connections(const std::string& host, std::uint16_t port, Duration timeout);

// launch_ollama_if_needed: {"launched", "running"}.
json::Value launch_ollama_if_needed(const shell::AppHandle& app);

Status register_ollama_commands(shell::CommandRegistry& registry);

}  // namespace kestro::llm
