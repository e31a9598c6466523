/*
 * Brings up llama-server for the current chat model and reports how that went.
 * start_llama_server_task takes the serving lock and moves to the blocking pool, where run_start
 * either keeps the present server or calls prepare_llama_server, which resolves the model file,
 * stops the old process, builds the command line and polls /health. Failures travel back as an
 * Error whose kind run_start uses for reporting. Two process-wide flags steer the CPU retry:
 * llama_gpu_in_use, written on each preparation, and the gpu module's fallback flag, which has to
 * be set before the second attempt. The output pump runs beside the polling and tells it of an
 * early exit through a shared atomic.
 */
#include "llm/model_manager/llama_server.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pause.h"
#include "base/utf8.h"
#include "companions/companions.h"
#include "endpoints/endpoints.h"
#include "gpu/gpu.h"
#include "llm/inference/prompt_cache.h"
#include "llm/model_manager/gguf_path.h"
#include "llm/model_manager/model_settings.h"
#include "net/http_client.h"
#include "text/unicode.h"

namespace kestro::llm {
namespace {

namespace fs = std::filesystem;
using platform::SidecarEvent;

constexpr std::string_view kLogTarget = kModelManagerLogTarget;

// Builds {"model": "<name>"}, the one payload shape shared by "model-loading" and "model-ready",
// so a listener can match the two by name.
json::Value model_payload(std::string_view model) {
  json::Value payload;
  payload.member("model") = model;
  return payload;
}

// For log lines only: an absent value prints as None, as in "backend None" on a machine without a
// graphics tier.
std::string optional_text(const std::optional<std::string>& value) { return value ? *value : "None"; }

// Joins with single spaces and no quoting, so a path with a space looks like two arguments. The
// result is for the log; the process gets the vector itself.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Returns a view into the caller's buffer, so the string behind it must outlive the result. Line
// endings go too: "ready\r\n" becomes "ready".
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

// The error_code overload turns an unreadable or missing path into false instead of an exception.
bool is_folder(const fs::path& dir) {
  std::error_code ec;
  return !dir.empty() && fs::is_directory(dir, ec);
}

// Hands the configured sidecar folder to the accelerator detection. Both build_llama_command and
// the retry check in run_start go through here, so they judge the same folder.
gpu::ProfileInputs profile_inputs(const shell::AppHandle& app) {
  gpu::ProfileInputs inputs;
  if (auto options = app.state().get<LlamaServerOptions>(); options && options->sidecar_dir) {
    inputs.program_dir = options->sidecar_dir;
  }
  return inputs;
}

// A refused connection, a timeout and an error status such as 503 (a server still loading its
// model) all count as not healthy. The 3 s limit is shorter than the 5 s round between two checks.
bool health_ok(net::HttpClient& client) {
  auto reply = client.fetch(net::get(endpoints::llama_server_url() + "/health", kHealthTimeout));
  return reply && reply->success();
}

// The device probe: llama-server --list-devices with the backend library.
std::optional<std::vector<gpu::VulkanDevice>> probe_devices(const shell::AppHandle& app, const fs::path& folder,
                                                            const std::string& search_path, const fs::path& library) {
  // The result has three meanings: nullopt is "no answer" (not found, failed or timed out), an
  // empty list is "answered, but no device", and a filled list names the devices.
  // choose_device_placement receives that difference, so don't fold the first two together.
  auto probe = platform::find_sidecar(platform::kLlamaServerSidecar, {.program_dir = folder, .path = std::nullopt});
  if (!probe) return std::nullopt;
  // The probe gets the same search path and backend library as the real start, so it lists the
  // devices that start would see.
  probe->arg("--list-devices").env("PATH", search_path).env("GGML_BACKEND_PATH", library.string());
  if (is_folder(folder)) probe->current_dir(folder);
  auto run = platform::run_sidecar(*probe, kDeviceProbeTimeout, app.runtime().scheduler());
  if (!run) {
    // A timeout can be told from other failures only by its message text, which is compared with
    // the constant that run_sidecar reports.
    if (run.error().message == platform::kSidecarTimedOut) {
      log::warn(kLogTarget, "[GPU] llama-server --list-devices timed out");
    } else {
      log::warn(kLogTarget, "[GPU] llama-server --list-devices failed: {}", run.error().message);
    }
    return std::nullopt;
  }
  // Device lines are accepted from either stream. The added newline keeps an unterminated last
  // line of stdout from running into the first line of stderr.
  const std::string text = utf8::to_valid(run->out) + "\n" + utf8::to_valid(run->err);
  std::vector<gpu::VulkanDevice> devices = gpu::parse_vulkan_devices(text);
  log::info(kLogTarget, "[GPU] --list-devices: {} Vulkan device(s)", devices.size());
  for (const auto& d : devices) log::info(kLogTarget, "[GPU]   {}: {} ({} MiB)", d.id, d.name, d.mib);
  if (devices.empty()) {
    log::info(kLogTarget, "[GPU] --list-devices printed no device line: {}", text::trim_white_space(text));
  }
  return devices;
}

}  // namespace

// One flag for the whole process, created on first use. prepare_llama_server clears it and
// start_and_watch sets it after a spawn, so after a failure it tells whether a graphics start was
// really attempted.
std::atomic<bool>& llama_gpu_in_use() {
  static std::atomic<bool> flag{false};
  return flag;
}

fs::path sidecar_folder(const shell::AppHandle& app) {
  fs::path folder;
  if (auto options = app.state().get<LlamaServerOptions>(); options && options->sidecar_dir) {
    folder = *options->sidecar_dir;
  } else {
    folder = platform::program_dir();
  }
  // Also reached when the option is present but holds an empty path, so such an option ends at the
  // current folder and not at the program's.
  if (folder.empty()) {
    std::error_code ec;
    folder = fs::current_path(ec);
    if (ec) folder.clear();
  }
  return endpoints::strip_verbatim_prefix(folder);
}

std::string enriched_search_path(const fs::path& folder) {
  const char* path = std::getenv("PATH");
  std::string out = folder.string();
  // A PATH that is not valid UTF-8 is left out as well. With folder "/opt/kestro" and PATH
  // "/usr/bin:/bin" the result is "/opt/kestro:/usr/bin:/bin".
  if (path != nullptr && *path != '\0' && utf8::is_valid(path)) {
    out += ':';
    out += path;
  }
  return out;
}

void pump_llama_server_output(Channel<SidecarEvent> events, std::shared_ptr<std::atomic<bool>> exited) {
  // The exit callback owns a share of the flag, so the pump can outlive start_and_watch: after a
  // healthy start it goes on logging and can still store the flag.
  companions::pump_companion_output(std::move(events),
                                    {.on_line =
                                         [](const std::string& data) {
                                           const std::string line = utf8::to_valid(data);
                                           // Notable lines go out at info level without their
                                           // trailing white space; the rest stay at debug level.
                                           if (gpu::is_notable_llama_line(line)) {
                                             log::info(kLogTarget, "[llama-server] {}", trim_end(line));
                                           } else {
                                             log::debug(kLogTarget, "[llama-server] {}", line);
                                           }
                                         },
                                     .on_exit =
                                         [exited = std::move(exited)](const std::string& code) {
                                           // Set before the line is written, so whoever reads the line finds
                                           // the flag set.
                                           exited->store(true);
                                           log::info(kLogTarget, "[llama-server] exited (code {})", code);
                                         }});
}

namespace {

// Stores the enum as the plain int that Error carries; report_start_failure casts it back. Each
// failure on the preparation path must be made here, or the report would switch on a kind that
// means nothing.
Error start_failure(LlamaStartFailure kind, std::string message) {
  Error error(std::move(message));
  error.kind = static_cast<int>(kind);
  return error;
}

Error program_ending() { return start_failure(LlamaStartFailure::kProgramEnding, "the program is ending"); }

// The model's GGUF file, found through Ollama.
Result<std::string> resolve_model_file(const shell::AppHandle& app, const std::string& model) {
  auto gguf = resolve_gguf_path(app, model);
  // This failure comes before anything has been stopped, so a server that is already running keeps
  // running.
  if (!gguf) {
    return fail(start_failure(LlamaStartFailure::kNoModelFile,
                              fmt::format("Cannot resolve GGUF path for '{}' — llama-server not started. Ensure the "
                                          "model is downloaded via Ollama first.",
                                          model)));
  }
  log::info(kLogTarget, "[WATCHDOG] Resolved GGUF: {}", *gguf);
  return std::move(*gguf);
}

// llama-server's command line for the model file: the sidecar, its
// arguments, search path, graphics backend and working folder.
struct LlamaCommand {
  platform::SidecarCommand command;
  // Whether the graphics backend is handed to it.
  bool gpu = false;
};

// The order matters: the profile names the backend library, the library is needed for the device
// probe, the probe's answer decides the placement, and the placement shapes the arguments. Without
// a library the probe is skipped and the server runs on the CPU. The call can block for up to 30 s
// while the probe runs.
Result<LlamaCommand> build_llama_command(const shell::AppHandle& app, const std::string& gguf, std::uint32_t ctx) {
  const gpu::AccelProfile profile = gpu::detect_accel_profile(profile_inputs(app));
  log::info(kLogTarget, "[GPU] tier {}, backend {}, DXGI: {} card(s) ≥ 4 GB dedicated, largest {} {} MB",
            gpu::gpu_tier_name(profile.gpu_tier), optional_text(profile.gpu_backend), profile.gpu_count,
            optional_text(profile.gpu_name), profile.vram_mb);

  const fs::path folder = sidecar_folder(app);
  auto command = platform::find_sidecar(platform::kLlamaServerSidecar, {.program_dir = folder, .path = std::nullopt});
  // The text says where the program was looked for, and report_start_failure passes it on to the
  // window.
  if (!command) return fail(start_failure(LlamaStartFailure::kNoProgram, command.error().message));
  const std::string search_path = enriched_search_path(folder);
  std::optional<fs::path> library;
  if (profile.vulkan_dll_path) library = endpoints::strip_verbatim_prefix(*profile.vulkan_dll_path);

  std::optional<std::vector<gpu::VulkanDevice>> devices;
  if (library) devices = probe_devices(app, folder, search_path, *library);
  // Called without a library too, since the argument builder needs a placement in either case;
  // only the log line below is limited to graphics starts.
  const gpu::DevicePlacement placement = gpu::choose_device_placement(profile, devices);
  if (library) {
    log::info(kLogTarget, "[GPU] placement: split_none={} device={} — {}", placement.split_none,
              optional_text(placement.device), placement.reason);
  }

  const std::vector<std::string> args =
      gpu::build_llama_server_args(gguf, endpoints::llama_server_port(), ctx, placement);
  log::info(kLogTarget, "[WATCHDOG] llama-server args: {}", joined(args));
  log::info(kLogTarget, "[WATCHDOG] llama-server spawning with current_dir={} and PATH enriched...", folder.string());
  command->args(args).env("PATH", search_path);
  // The server learns of the graphics backend through this variable alone. Leaving it unset is
  // what makes the CPU retry a CPU run.
  if (library) {
    log::info(kLogTarget, "[GPU] GGML_BACKEND_PATH={}", library->string());
    command->env("GGML_BACKEND_PATH", library->string());
  }
  if (is_folder(folder)) {
    command->current_dir(folder);
  } else {
    log::warn(kLogTarget, "[WATCHDOG] sidecar dir {} does not exist — spawning without a working-directory override",
              folder.string());
  }
  // The gpu flag records that a library was handed over, not that the server managed to load it;
  // that is enough to decide whether a CPU retry makes sense.
  return LlamaCommand{std::move(*command), library.has_value()};
}

// Starts llama-server and waits, a round of 5 s at a time, until it answers
// /health, it ends, or the time a model file of this size may take has run
// out. A server that does not answer in time is left running until the next
// start stops it.
Status start_and_watch(const shell::AppHandle& app, const LlamaCommand& llama, const std::string& gguf) {
  // Shared with the pump's thread, which may still hold it after this function has returned.
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto started = companions::start_companion(app, companions::kLlamaServerImage, llama.command);
  if (!started) {
    return fail(start_failure(LlamaStartFailure::kSpawnFailed,
                              fmt::format("llama-server spawn failed: {}", started.error().message)));
  }
  // Set only once the process exists, so a failed spawn leaves the false written by
  // prepare_llama_server and causes no CPU retry.
  llama_gpu_in_use().exchange(llama.gpu);
  pump_llama_server_output(std::move(started->events), exited);
  // The child handle goes without stopping the process.

  std::error_code ec;
  const std::uint64_t size = fs::file_size(fs::path(gguf), ec);
  // An unreadable size counts as 0 and the wait still takes place, with the limit for an empty
  // file.
  const std::uint64_t allowed_secs = endpoints::timeout_secs_for_size(ec ? 0 : size);
  // Rounds up to whole 5 s rounds: 120 s gives (120 + 4) / 5 = 24 attempts, and 121 s would give
  // 25.
  const std::uint64_t attempts = (allowed_secs + 4) / 5;
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  const std::string too_slow = fmt::format("llama-server did not become healthy within {} s", allowed_secs);
  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    // The pause comes before the check, so the first probe is sent after 5 s and the 24th after
    // 120 s, plus whatever the probes themselves took.
    if (!pause_blocking(app.runtime(), kHealthRound)) return fail(program_ending());
    // Checked before /health, because something else may answer on the port: if our process has
    // ended, a healthy reply is not its own. The message is the same as for a timeout; the kind
    // tells the two apart.
    if (exited->load()) return fail(start_failure(LlamaStartFailure::kExitedEarly, too_slow));
    if (health_ok(client)) {
      log::info(kLogTarget, "[WATCHDOG] llama-server healthy (attempt {}/{})", attempt, attempts);
      return ok();
    }
    log::debug(kLogTarget, "[WATCHDOG] llama-server not yet healthy (attempt {}/{})…", attempt, attempts);
  }
  return fail(start_failure(LlamaStartFailure::kNotHealthy, too_slow));
}

}  // namespace

Status prepare_llama_server(const shell::AppHandle& app, const std::string& model, std::uint32_t ctx) {
  // Cleared first, so a failure before the spawn can't leave the value of an earlier start behind
  // and set off the CPU retry.
  llama_gpu_in_use().exchange(false);
  log::info(kLogTarget, "[WATCHDOG] Preparing llama-server with model {}…", model);
  // Sent before the model file is looked up, so a failed preparation leaves a "model-loading" with
  // no "model-ready" after it.
  app.emit("model-loading", model_payload(model));

  // Resolved before the old server is stopped: a model that can't be found doesn't cost the user
  // the one that works.
  KESTRO_TRY(const std::string gguf, resolve_model_file(app, model));
  // Only the llama-server processes this program (or a crashed earlier run
  // of it) started are stopped.
  companions::stop_companions(app, companions::kLlamaServerImage, /*wait=*/true);
  if (!pause_blocking(app.runtime(), kStopPause)) return fail(program_ending());
  KESTRO_TRY(const LlamaCommand llama, build_llama_command(app, gguf, ctx));
  KESTRO_TRY_STATUS(start_and_watch(app, llama, gguf));

  app.emit("model-ready", model_payload(model));
  log::info(kLogTarget, "[WATCHDOG] llama-server ready — model {} loaded", model);
  // Comes after "model-ready", and its outcome doesn't enter the result: a server with cold caches
  // still counts as started.
  warm_prompt_caches(app);
  return ok();
}

namespace {

// Logs a failed start once, with the lines it has always had; the window is
// told when llama-server is not installed.
void report_start_failure(const shell::AppHandle& app, const Error& error) {
  // There is no default branch, so a compiler that checks switches over enums can point here when
  // a kind is added. A program that is ending is not a failure and stays silent.
  switch (static_cast<LlamaStartFailure>(error.kind)) {
    case LlamaStartFailure::kProgramEnding:
      return;
    case LlamaStartFailure::kNoProgram: {
      log::error(kLogTarget, "[WATCHDOG] llama-server sidecar not in bundle: {}", error.message);
      json::Value payload;
      payload.member("kind") = "OLLAMA_BOOT_FAIL";
      payload.member("reason") = "llama-server binary missing from installation: " + error.message;
      app.emit("system-error", payload);
      // Returns instead of breaking, since the message is already in the log line above and would
      // otherwise be written twice.
      return;
    }
    case LlamaStartFailure::kExitedEarly:
      // An early exit gives two log lines: this one with the cause, then the common one below with
      // the "did not become healthy" text.
      log::error(kLogTarget, "[WATCHDOG] llama-server exited before it became healthy");
      break;
    case LlamaStartFailure::kNoModelFile:
    case LlamaStartFailure::kSpawnFailed:
    case LlamaStartFailure::kNotHealthy:
      break;
  }
  log::error(kLogTarget, "[WATCHDOG] {}", error.message);
}

// The start itself, with the serving state's lock held.
void run_start(const shell::AppHandle& app, LlamaServingState& state) {
  // Settings are read under the lock, not when the start was asked for, so a start that had to
  // queue uses what is stored by the time its turn comes.
  const std::string model = resolve_active_chat_model(app);
  const std::uint32_t ctx = effective_context_size(read_ctx_size_config(app), gpu::total_ram_mb());

  // A server is kept only if model and context size match and it answers right now. The stored
  // state alone isn't enough, because the process may have died since.
  if (state.model && *state.model == model && state.ctx == ctx) {
    net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
    if (health_ok(client)) {
      log::info(kLogTarget, "[WATCHDOG] llama-server already serving {} (ctx {}) — not restarting", model, ctx);
      // Announced again although nothing was started, so each caller's window sees an end to its
      // request.
      app.emit("model-ready", model_payload(model));
      return;
    }
  }
  // Forgotten before the attempt, so any failure below leaves no model recorded and the next start
  // can't take the kept-server path.
  state.model.reset();
  Status prepared = prepare_llama_server(app, model, ctx);
  if (prepared) {
    state.model = model;
    state.ctx = ctx;
    return;
  }
  report_start_failure(app, prepared.error());
  // One retry on the CPU: only after a spawn on the graphics backend, while
  // the profile still offers a graphics tier, and once per process.
  if (!llama_gpu_in_use().load()) return;
  if (gpu::detect_accel_profile(profile_inputs(app)).gpu_tier == gpu::GpuTier::kNone) return;
  // exchange returns the old value, so only the first caller goes on. It also sets the flag before
  // the second preparation, whose profile detection then offers no backend library.
  if (gpu::cpu_fallback_active().exchange(true)) return;
  log::warn(kLogTarget,
            "[GPU] llama-server did not come up with the GPU backend — retrying on the CPU for this session");
  prepared = prepare_llama_server(app, model, ctx);
  // The second failure is reported like the first, so a start that fails both times leaves two
  // sets of error lines.
  if (!prepared) return report_start_failure(app, prepared.error());
  state.model = model;
  state.ctx = ctx;
}

}  // namespace

void start_llama_server_task(const shell::AppHandle& app, std::function<void()> done) {
  // Refused starts still run `done`, here on the caller's own thread, so whoever waits for it is
  // released.
  if (!companions::companion_starts_allowed(app)) {
    log::debug(kLogTarget, "[WATCHDOG] llama-server is not started by a one-command run");
    if (done) done();
    return;
  }
  auto state = app.state().get_or_create<LlamaServingState>();
  // The lock's callback only hands the work on. It stays locked until run_start has finished on a
  // blocking thread, because the start sleeps and polls for up to minutes. The shared state is
  // captured to keep the lock alive that long.
  state->lock.lock(app.runtime(), [app, state, done = std::move(done)]() mutable {
    const bool posted = app.runtime().post_blocking([app, state, done] {
      run_start(app, *state);
      // Unlocked before `done` runs, so a callback that asks for another start or reads the
      // serving state finds the lock free.
      state->lock.unlock();
      if (done) done();
    });
    if (!posted) state->lock.unlock();
  });
}

}  // namespace kestro::llm
