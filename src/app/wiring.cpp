/*
 * Fills the command registry with the handlers of the feature modules and passes the program's
 * exit on to the backend. Every module registers through its own function, and the status of each
 * goes through one helper that logs a failure and carries on, so a module that fails does not keep
 * the later ones out. The caller gets no result: from here a failed registration shows only in the
 * error log. The registry is the caller's object and is passed to each module by reference.
 */
#include "app/wiring.h"

#include "agent/agent_commands.h"
#include "app/shell_commands.h"
#include "backend/exit_path.h"
#include "backend_boot/backend_boot.h"
#include "backup/automated_backup.h"
#include "backup_escrow/escrow_commands.h"
#include "base/log.h"
#include "chat/chat_commands.h"
#include "chat/feedback_commands.h"
#include "cloud/cloud_commands.h"
#include "cloud/knowledge_patches.h"
#include "config/config_commands.h"
#include "connector_gdrive/gdrive_commands.h"
#include "connector_sync/connector_tasks.h"
#include "connectors/connector_commands.h"
#include "core/vault-engine/embed_document.h"
#include "core/vault-engine/index/pq_commands.h"
#include "db/db_startup.h"
#include "extractor_formats/file_commands.h"
#include "gpu/gpu_commands.h"
#include "intent_memory/intent_commands.h"
#include "llm/model_manager/local_model_commands.h"
#include "llm/model_manager/model_settings.h"
#include "llm/ollama_sidecar/ollama_process.h"
#include "metrics/learning_events.h"
#include "open_file/open_file.h"
#include "overlays/overlay_commands.h"
#include "peer_sync/peer_sync_state.h"
#include "query/orchestrator/web_search_key.h"
#include "query/pipeline/pipeline.h"
#include "query/session/pending_answer.h"
#include "sync/vault_sync.h"
#include "system/system_commands.h"
#include "task_queue/task_commands.h"
#include "tools/tool_commands.h"
#include "update_bg/update_check.h"
#include "update_bg/update_state.h"
#include "vault/embed_now.h"
#include "vault/folder_commands.h"
#include "vault/index_run.h"
#include "vault/vault_views.h"
#include "vault_ocr/ocr_status.h"
#include "vault_session/identity_commands.h"

namespace kestro::app {
namespace {

// Despite its name this neither stops the program nor returns anything; a failed status becomes
// one error line. The phrase in what opens the message and is the only clue to the module, as in
// "[main] graphics commands not registered: " followed by the error's message, so each call should
// pass a distinct phrase.
void must(Status status, std::string_view what) {
  // The error is read only on the failed branch, where the status holds one.
  if (!status) log::error("kestro_desktop::main", "[main] {} not registered: {}", what, status.error().message);
}

}  // namespace

// Call this with a registry that outlives the registration calls. A new module needs its own line
// here, wrapped in must, because a bare call would drop its status and a failure would leave no
// trace.
void register_feature_commands(shell::CommandRegistry& registry) {
  must(gpu::register_gpu_commands(registry), "graphics commands");
  must(llm::register_model_setting_commands(registry), "model setting commands");
  must(llm::register_local_model_commands(registry), "local model commands");
  must(llm::register_ollama_commands(registry), "Ollama commands");
  must(db::register_db_commands(registry), "database commands");
  must(config::register_config_commands(registry), "configuration commands");
  must(onnx_embed::register_commands(registry), "embedding commands");
  must(pq::register_pq_commands(registry), "PQ index commands");
  must(extractor::register_file_commands(registry), "file commands");
  must(chat::register_chat_commands(registry), "chat session commands");
  must(chat::register_feedback_commands(registry), "feedback commands");
  must(intent_memory::register_intent_memory_commands(registry), "intent memory commands");
  must(overlays::register_overlay_commands(registry), "persona commands");
  must(query_session::register_session_commands(registry), "pending answer commands");
  // The key command and the question command come from the same namespace but register separately,
  // so each can fail alone and is logged under its own phrase.
  must(query::register_web_search_commands(registry), "web-search key command");
  must(query::register_pipeline_commands(registry), "question command");
  must(metrics::register_metrics_commands(registry), "learning metrics commands");
  // A logged failure can mean that a module is only partly registered. Here greet is added first
  // and the secret command second: if greet fails, the function returns at once and the secret
  // command is not tried; if the second fails, greet stays registered.
  must(register_shell_commands(registry), "shell commands");
  must(backend_boot::register_backend_boot_commands(registry), "backend boot commands");
  must(vault::register_embed_now_commands(registry), "embed-now commands");
  must(vault::register_vault_folder_commands(registry), "vault folder commands");
  must(vault::register_vault_index_commands(registry), "vault indexing commands");
  must(vault::register_vault_view_commands(registry), "vault view commands");
  must(open_file::register_open_file_commands(registry), "open-file command");
  must(peer_sync::register_peer_sync_commands(registry), "peer-sync commands");
  must(sync::register_vault_sync_commands(registry), "vault document exchange commands");
  // The update state and the update check are two registrations, so the state commands can be
  // present even when the check command is not.
  must(update_bg::register_update_state_commands(registry), "update state commands");
  must(update_bg::register_update_check_commands(registry), "update check command");
  must(task_queue::register_task_commands(registry), "task commands");
  must(agent::register_agent_commands(registry), "agent commands");
  must(vault_ocr::register_vault_ocr_commands(registry), "text recognition status command");
  must(vault_session::register_identity_commands(registry), "identity commands");
  must(tools::register_tool_commands(registry), "tool commands");
  must(connectors::register_connector_commands(registry), "connector commands");
  must(connector_sync::register_connector_sync_commands(registry), "connector sync command");
  must(connector_gdrive::register_gdrive_commands(registry), "Google Drive connection commands");
  must(backup_escrow::register_backup_escrow_commands(registry), "key escrow commands");
  must(cloud::register_cloud_session_commands(registry), "cloud session commands");
  must(backup::register_backup_commands(registry), "backup commands");
  must(system::register_system_commands(registry), "workstation commands");
  // Only this registration takes a second argument. The signing key is fetched here, while the
  // commands are being registered, and handed over as a std::string made for the call.
  must(cloud::register_cloud_account_commands(registry, std::string(cloud::patch_signing_key_hex())),
       "cloud account commands");
}

// Adds no step of its own to the backend's stop. Waiting is asked for because the process may end
// as soon as this returns, which leaves no later moment to see the companions stop.
void run_feature_exit(const shell::AppHandle& app) {
  // The headless modes finish on their own once this returns; the
  // companions are gone by then.
  backend::stop_for_exit(app, {.wait_for_companions = true});
}

}  // namespace kestro::app
