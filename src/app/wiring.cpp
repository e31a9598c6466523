#include "app/wiring.h"

#include "backend/exit_path.h"
#include "base/log.h"
#include "chat/chat_commands.h"
#include "config/config_commands.h"
#include "core/vault-engine/embed_document.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/pq_commands.h"
#include "db/db_startup.h"
#include "extractor_formats/file_commands.h"
#include "gpu/gpu_commands.h"
#include "llm/model_manager/model_settings.h"
#include "metrics/learning_events.h"
#include "overlays/overlay_commands.h"
#include "platform/credential_store.h"
#include "query/session/pending_answer.h"

namespace kestro::app {
namespace {

// What the start-up must open before `command` can run: what its handler
// declares it uses. Serve (no command) may get any command, so it opens all.
template <class State>
bool needed_by(const shell::AppHandle& app, std::string_view command) {
  return command.empty() || app.commands().declares_state<State>(command);
}

void must(Status status, std::string_view what) {
  if (!status) log::error("kestro_desktop::main", "[main] {} not registered: {}", what, status.error().message);
}

}  // namespace

void register_feature_commands(shell::CommandRegistry& registry) {
  must(gpu::register_gpu_commands(registry), "graphics commands");
  must(llm::register_model_setting_commands(registry), "model setting commands");
  must(db::register_db_commands(registry), "database commands");
  must(config::register_config_commands(registry), "configuration commands");
  must(onnx_embed::register_commands(registry), "embedding commands");
  must(pq::register_pq_commands(registry), "PQ index commands");
  must(extractor::register_file_commands(registry), "file commands");
  must(chat::register_chat_commands(registry), "chat session commands");
  must(overlays::register_overlay_commands(registry), "persona commands");
  must(query_session::register_session_commands(registry), "pending answer commands");
  must(metrics::register_metrics_commands(registry), "learning metrics commands");
}

Status run_feature_startup(const shell::AppHandle& app, std::string_view command) {
  // The credential store first: the database's key and the sealed settings
  // come from it.
  if (needed_by<platform::CredentialStore>(app, command) || needed_by<db::DbPool>(app, command)) {
    KESTRO_TRY_STATUS(db::shared_credential_store(app));
  }
  // Every feature reaches the database through the pool this registers.
  if (needed_by<db::DbPool>(app, command)) KESTRO_TRY_STATUS(db::open_database(app));
  if (command.empty()) {
    // The warm-up loads (first time: downloads) the embedding model in the
    // background; a one-command invoke loads it on demand instead.
    onnx_embed::start_local_embedder(app);
    // The index trainer, triggered once now (and after pq_train); it trains
    // in the background when the vault has grown enough.
    ivf::start_index_training(app);
  }
  return ok();
}

void run_feature_exit(const shell::AppHandle& app) {
  // The headless modes finish on their own once this returns.
  backend::stop_for_exit(app);
}

}  // namespace kestro::app
