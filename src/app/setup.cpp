#include "app/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "agent/scheduler.h"
#include "app_state/app_state.h"
#include "backend/exit_path.h"
#include "backend_boot/backend_boot.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "cloud/cloud_commands.h"
#include "cloud/knowledge_patches.h"
#include "companions/companions.h"
#include "connector_sync/connector_tasks.h"
#include "connectors/legacy_secret.h"
#include "core/vault-engine/embed_document.h"
#include "core/vault-engine/index/ivf.h"
#include "crash_report/crash_relay.h"
#include "db/db_startup.h"
#include "diagnostics/replay_api.h"
#include "gpu/gpu.h"
#include "intent_memory/maintenance.h"
#include "llm/model_manager/ollama_models.h"
#include "llm/watchdog/watchdog.h"
#include "network/discovery.h"
#include "peer_sync/node_id.h"
#include "peer_sync/peer_sync_state.h"
#include "platform/credential_store.h"
#include "pulse_controller/pulse_controller.h"
#include "query/orchestrator/intent_router.h"
#include "query/orchestrator/orchestrator.h"
#include "shell/dispatch.h"
#include "system/readiness.h"
#include "update_bg/update_check.h"
#include "update_bg/update_state.h"
#include "vault/spell_rebuild.h"

namespace kestro::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::setup";
constexpr std::array<std::chrono::milliseconds, 3> kFocusDelays = {
    std::chrono::milliseconds(300), std::chrono::milliseconds(1500), std::chrono::milliseconds(3500)};

// The start-order trace.
void state_registered(std::string_view name) { log::debug(kLogTarget, "[setup] state {}", name); }
void task_started(std::string_view name) { log::debug(kLogTarget, "[setup] task {}", name); }
void step_done(std::string_view name) { log::debug(kLogTarget, "[setup] step {}", name); }
// A step whose subsystem is not built yet: it keeps its place in the order.
void not_built(std::string_view kind, std::string_view name) {
  log::debug(kLogTarget, "[setup] {} {} (not built yet)", kind, name);
}

template <class State>
bool declares(const shell::AppHandle& app, std::string_view command) {
  return app.commands().declares_state<State>(command);
}

// The intent rules: the phrase test is left out when its automaton cannot be
// built; a pattern that does not compile stops the program.
query::IntentRules intent_rules(const query::IntentPatterns& patterns) {
  const auto phrases = query::meta_phrases(query::product_phrases_from_env());
  auto matcher = query::build_meta_phrase_matcher(phrases);
  if (matcher) {
    log::debug(kLogTarget, "[setup] meta-phrase matcher over {} phrases", phrases.size());
  } else {
    log::warn(kLogTarget, "[setup] the meta-phrase matcher could not be built: phrase test off");
  }
  auto router = query::compile_intent_regexes(patterns);
  if (!router) panic(router.error().message);
  return query::IntentRules{.matcher = std::move(matcher), .router = std::move(*router)};
}

// The credential store (the database key comes from it) and the database.
Status open_app_database(const shell::AppHandle& app) {
  KESTRO_TRY_STATUS(db::shared_credential_store(app));
  return db::open_database(app);
}

// The database cannot be opened: nothing later may run.
[[noreturn]] void stop_start_up(std::string_view message) {
  const std::string text = "DB init failed: " + std::string(message);
  log::error(kLogTarget, "[setup] {}", text);
  log::flush(std::chrono::seconds(1));
  // The crash reporter records it.
  panic(text);
}

void register_peer_sync_state(const shell::AppHandle& app) {
  auto pool = app.state().get<db::DbPool>();
  auto id = app.runtime().block_on_blocking(
      [pool]() -> Result<std::string> { return peer_sync::ensure_stable_node_id(*pool); });
  // The runtime stopping under the start-up still leaves a usable identity.
  std::string node_id = id ? std::move(*id) : peer_sync::new_uuid_v4();
  app.state().manage(std::make_shared<peer_sync::PeerSyncState>(peer_sync::init_peer_sync_state(std::move(node_id))));
  state_registered("PeerSyncState");
}

std::shared_ptr<app_state::AppState> make_app_state(const app_state::DiscoveryState& discovery,
                                                    std::shared_ptr<query::QueryOrchestrator> orchestrator) {
  auto state = std::make_shared<app_state::AppState>();
  state->orchestrator->orchestrator = std::move(orchestrator);
  const gpu::AccelProfile profile = gpu::detect_accel_profile();
  state->governor = governor::build_governor();
  step_done("build_governor");
  state->discovery = discovery;
  state->context_token_budget = system::context_token_budget(profile.gpu_tier);
  return state;
}

void register_small_states(const shell::AppHandle& app) {
  app.state().manage(std::make_shared<llm::ModelPullLock>());
  state_registered("ModelPullLock");
  app.state().manage(std::make_shared<app_state::SpellCorrectorSlot>());
  state_registered("SpellCorrector");
}

void register_update_state(const shell::AppHandle& app) {
  app.state().manage(std::make_shared<update_bg::UpdateState>());
  state_registered("UpdateState");
}

Status run_full_setup(const shell::AppHandle& app, const SetupHooks& hooks) {
  // Serve and the window live on, so they may start companion programs; a
  // one-command invoke (run_command_setup) may not: they would outlive it.
  companions::allow_companion_starts(app);
  const auto status = backend_boot::setup_status(app);
  state_registered("SetupStatus");
  connectors::remove_legacy_connector_secret(app);
  step_done("remove_legacy_connector_secret");
  if (Status boot = backend_boot::start_backend_boot(app, status, /*fresh=*/true); !boot) panic(boot.error().message);
  task_started("run_backend_boot");

  if (Status opened = open_app_database(app); !opened) {
    if (auto dir = app.runtime_dir()) write_db_init_error_file(*dir, opened.error().message);
    stop_start_up(opened.error().message);
  }
  state_registered("DbPool");
  // Crash records of earlier runs go to the backend (when the user allowed
  // it) and are deleted, in the background.
  crash_report::start_crash_relay(app);
  task_started("relay_crash_reports");

  const app_state::DiscoveryState discovery = app_state::new_discovery_state();
  network::start_mdns_discovery(app, discovery);
  task_started("start_mdns_discovery");

  // The query orchestrator's parts.
  auto data_dir = app.app_data_dir();
  auto orchestrator = build_query_orchestrator(app, brave_api_key_from_env(), query::built_in_intent_patterns());
  step_done("build_orchestrator");
  not_built("task", "run_master_heartbeat");

  app.state().manage(make_app_state(discovery, std::move(orchestrator)));
  state_registered("AppState");
  register_peer_sync_state(app);
  register_small_states(app);

  vault::start_spell_init(app);
  task_started("run_spell_init");
  // Rows the previous process left RUNNING; the scheduler's first pass waits
  // until they are read and released. The recovery's last step: a stored
  // search key replaces the environment's.
  auto recovered = std::make_shared<agent::StartLatch>();
  agent::start_task_recovery(app, recovered);
  task_started("recover_interrupted_tasks");
  // Keeps Ollama and llama-server usable; its first model round starts
  // llama-server.
  llm::start_ollama_watchdog(app);
  task_started("run_ollama_watchdog");
  onnx_embed::start_local_embedder(app);
  task_started("init_local_embedder");
  // The vector index's trainer checks once whether the vault has grown
  // enough to train.
  ivf::start_index_training(app);
  task_started("start_index_training");
  agent::start_agent_scheduler(app, recovered);
  task_started("run_agent_scheduler");
  // A close in the middle of a task puts it back in the queue as it was.
  backend::add_exit_step(app, agent::release_tasks_for_exit);
  intent_memory::start_intent_memory_maintenance(app);
  task_started("run_intent_memory_maintenance");
  // The vault pulse: ghost files, usage for the window, the daily sweep.
  pulse_controller::run_pulse(app, *app.state().get<db::DbPool>());
  task_started("run_pulse");
  diagnostics::start_replay_api(app);
  task_started("serve_replay_api");
  sync_knowledge_patches_at_startup(
      app, [app, pool = app.state().get<db::DbPool>(), store = app.state().get<platform::CredentialStore>()] {
        return cloud::sync_knowledge_patches(*pool, cloud::program_cloud_session(app, *store),
                                             cloud::patch_signing_key_hex());
      });
  task_started("sync_knowledge_patches_at_startup");
  system::check_startup_readiness(app);
  task_started("check_startup_readiness");

  register_update_state(app);
  update_bg::start_background_updater(app);
  task_started("start_background_updater");
  connector_sync::start_stale_connector_recovery(app);
  task_started("recover_stale_connectors");
  connector_sync::start_connector_scheduler(app);
  task_started("run_connector_scheduler");
  focus_main_window_later(app, hooks.focus_main_window);
  task_started("focus_main_window_later");
  (void)data_dir;
  return ok();
}

// One command in this process: its states, nothing started.
Status run_command_setup(const shell::AppHandle& app, std::string_view command) {
  const bool peer_sync = declares<peer_sync::PeerSyncState>(app, command);
  const bool database = peer_sync || declares<db::DbPool>(app, command);
  if (database || declares<platform::CredentialStore>(app, command)) {
    KESTRO_TRY_STATUS(db::shared_credential_store(app));
  }
  if (database) KESTRO_TRY_STATUS(db::open_database(app));
  backend_boot::setup_status(app);
  if (declares<app_state::AppState>(app, command)) {
    app.state().manage(make_app_state(
        app_state::new_discovery_state(),
        query::start_orchestrator(app, brave_api_key_from_env(), intent_rules(query::built_in_intent_patterns()))));
  }
  if (peer_sync) register_peer_sync_state(app);
  register_small_states(app);
  register_update_state(app);
  return ok();
}

// Attempt `i` and, from its timer, the ones after it.
void focus_attempt(const shell::AppHandle& app, std::shared_ptr<const std::function<void()>> focus, std::size_t i) {
  if (i >= kFocusDelays.size()) return;
  app.runtime().call_after(kFocusDelays[i], [app, focus, i] {
    // A missing window skips this attempt; the later ones look again.
    if (*focus) (*focus)();
    focus_attempt(app, focus, i + 1);
  });
}

}  // namespace

std::optional<std::string> brave_api_key_from_env() {
  const char* value = std::getenv(kBraveApiKeyVar.data());
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::shared_ptr<query::QueryOrchestrator> build_query_orchestrator(const shell::AppHandle& app,
                                                                   std::optional<std::string> brave_api_key,
                                                                   const query::IntentPatterns& patterns) {
  query::IntentRules rules = intent_rules(patterns);
  if (!brave_api_key) {
    log::info(kLogTarget, "[search] BRAVE_API_KEY is not set: web search uses the public SearXNG service");
  }
  return query::start_orchestrator(app, std::move(brave_api_key), std::move(rules));
}

void write_db_init_error_file(const fs::path& dir, std::string_view message) {
  const fs::path path = dir / kDbInitErrorFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  (void)write_all(fd, "db::init_db failed:\n" + std::string(message) + "\n");
  ::close(fd);
}

void focus_main_window_later(const shell::AppHandle& app, std::function<void()> focus) {
  focus_attempt(app, std::make_shared<const std::function<void()>>(std::move(focus)), 0);
}

void sync_knowledge_patches_at_startup(const shell::AppHandle& app, std::function<Result<std::uint64_t>()> sync) {
  app.runtime().post_blocking([sync = std::move(sync)] {
    auto count = sync();
    if (count) {
      log::info("kestro_desktop::cloud", "[cloud] Knowledge patches synced on startup: {} patches", *count);
    } else {
      log::debug("kestro_desktop::cloud", "[cloud] Knowledge patch sync skipped at startup: {}", count.error().message);
    }
  });
}

Status run_setup(const shell::AppHandle& app, std::string_view command, const SetupHooks& hooks) {
  return command.empty() ? run_full_setup(app, hooks) : run_command_setup(app, command);
}

}  // namespace kestro::app
