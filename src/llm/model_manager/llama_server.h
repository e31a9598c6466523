// The chat engine: llama-server started on the GGUF file of a model, on the
// loopback port of llama_server_url, with the graphics placement the
// accelerator profile calls for, waited for until /health answers, and
// announced to the window ("model-loading", "model-ready"). Its output goes
// to the log through the output pump.
//
// start_llama_server_task is the one way the program (re)starts it: starts
// are serialised by the serving state's lock, a server that already serves
// the wanted model and context size is kept, and a failed start on the
// graphics backend is retried once on the CPU for the rest of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/result.h"
#include "base/runtime.h"
#include "platform/sidecar.h"
#include "shell/app_handle.h"

namespace kestro::llm {

inline constexpr std::string_view kModelManagerLogTarget = "kestro_desktop::llm::model_manager";
inline constexpr auto kStopPause = std::chrono::seconds(1);
inline constexpr auto kDeviceProbeTimeout = std::chrono::seconds(30);
inline constexpr auto kHealthRound = std::chrono::seconds(5);
inline constexpr auto kHealthTimeout = std::chrono::seconds(3);

// Where the program looks for llama-server; a managed state that tests put
// in place. Without it, the program's own folder.
struct LlamaServerOptions {
  // The sidecar folder: llama-server is looked for here first (then on
  // PATH), it is llama-server's working folder and the first entry of its
  // PATH, and its "gpu" folder holds the graphics backend library.
  std::optional<std::filesystem::path> sidecar_dir;
};

// Whether the last spawned llama-server was given the graphics backend.
std::atomic<bool>& llama_gpu_in_use();

// The sidecar folder: the option, else the program's folder, else the
// current folder (empty when even that cannot be read).
std::filesystem::path sidecar_folder(const shell::AppHandle& app);
// The folder followed by ":" and PATH; the folder alone when PATH is unset
// or empty (an empty entry would search the current folder).
std::string enriched_search_path(const std::filesystem::path& folder);

// Logs each output line of llama-server until it terminates, then sets
// `exited`. Runs on a thread of its own.
void pump_llama_server_output(Channel<platform::SidecarEvent> events, std::shared_ptr<std::atomic<bool>> exited);

// Why a preparation ended without a serving llama-server: the kind of its
// error (Error::kind), for the caller that reports it.
enum class LlamaStartFailure : int {
  kProgramEnding = 1,  // a pause was cut short because the program is ending
  kNoModelFile,        // Ollama gave no GGUF file for the model
  kNoProgram,          // llama-server is neither beside the program nor on PATH (the text says where it looked)
  kSpawnFailed,
  kExitedEarly,  // it ended before it answered /health
  kNotHealthy,   // it did not answer /health in the time its model's size allows
};

// The whole preparation in its steps: the model's GGUF file, the previous
// server stopped, the command line (with the graphics placement), the start
// and the wait for /health; then "model-ready" and the prompt-cache warm-up.
// Progress goes to the log as it happens; a failure is returned, with its
// kind, for the caller to report. Blocks the calling thread (the blocking
// pool) for up to minutes.
Status prepare_llama_server(const shell::AppHandle& app, const std::string& model, std::uint32_t ctx);

// What llama-server was last brought up with; a managed state made by the
// first start. `model` is absent while a start runs and after a failed one.
struct LlamaServingState {
  AsyncMutex lock;
  std::optional<std::string> model;
  std::uint32_t ctx = 0;
};

// Starts (or keeps) llama-server for the current settings, in the
// background; returns at once. `done`, when given, runs once the start has
// ended (kept, started or given up). Nothing starts in a run that may not
// start companions (a one-command invoke).
void start_llama_server_task(const shell::AppHandle& app, std::function<void()> done = {});

}  // namespace kestro::llm
