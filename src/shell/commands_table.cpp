/*
 * Holds the UI commands as constant data and finds one by name. Each row joins a name to a list of
 * argument declarations and a threading flag. The rows stay in feature groups for the reader,
 * while a separate array of row numbers, sorted by name during compilation, serves a binary
 * search. Everything has static storage, so the spans and pointers handed out stay valid for the
 * whole run.
 */
#include "shell/commands_table.h"

#include <algorithm>
#include <array>

namespace kestro::shell {
namespace {

using K = ArgKind;
// Names the third field of ArgDecl in the lists below. An entry with only a key takes the defaults
// and is a required text.
constexpr bool kOptional = true;

// Argument lists, shared where several commands read the same keys.
constexpr ArgDecl kKey[] = {{"key"}};
// The order within a list counts: the dispatcher checks arguments in this order and reports the
// first failure, so a config_set call with neither key is told about "key".
constexpr ArgDecl kKeyValue[] = {{"key"}, {"value"}};
constexpr ArgDecl kName[] = {{"name"}};
constexpr ArgDecl kModel[] = {{"model"}};
constexpr ArgDecl kValue[] = {{"value"}};
constexpr ArgDecl kText[] = {{"text"}};
constexpr ArgDecl kPath[] = {{"path"}};
constexpr ArgDecl kId[] = {{"id"}};
constexpr ArgDecl kSessionId[] = {{"sessionId"}};
// The fields are positional, so an optional argument must spell out its kind even when that is the
// default text.
constexpr ArgDecl kOptionalSessionType[] = {{"sessionType", K::kText, kOptional}};
constexpr ArgDecl kTaskId[] = {{"taskId"}};
constexpr ArgDecl kPin[] = {{"pin"}};
constexpr ArgDecl kSourcePath[] = {{"sourcePath"}};
// Page 0 and 4294967295 pass this kind, while -1 and 4294967296 are refused before the handler
// runs.
constexpr ArgDecl kOptionalPage[] = {{"page", K::kU32, kOptional}};
// Shared by submit_implicit_feedback and submit_message_feedback; a change here alters both.
constexpr ArgDecl kFeedback[] = {{"queryText"}, {"positive", K::kBool}};
// A required key whose kind refuses null, unlike kAny.
constexpr ArgDecl kBackupTarget[] = {{"target", K::kBackupTarget}};

// kInteger admits zero and negative values as well, so the declaration sets no lower bound for
// topK.
constexpr ArgDecl kPqSearch[] = {{"query", K::kNumberList}, {"topK", K::kInteger}};
// An omitted optional key reaches the handler as "not given", not as false or an empty text; the
// default is the handler's choice.
constexpr ArgDecl kSubmitQuery[] = {{"text"},
                                    {"sessionId"},
                                    {"sessionType", K::kText, kOptional},
                                    {"stream", K::kBool, kOptional},
                                    {"imageData", K::kText, kOptional}};
constexpr ArgDecl kOpenVaultFile[] = {{"path"}, {"page", K::kU32, kOptional}};
constexpr ArgDecl kVaultEmbedNow[] = {{"on", K::kBool}};
constexpr ArgDecl kIndustry[] = {{"industry"}};
constexpr ArgDecl kFolder[] = {{"folder"}};
constexpr ArgDecl kQuery[] = {{"query"}};
// The temperature may be written as 1 or 0.7, since kNumber takes both. allowedTools is a text, so
// a JSON array there is refused.
constexpr ArgDecl kOverlayCreate[] = {{"id", K::kText, kOptional},
                                      {"name"},
                                      {"systemPrompt"},
                                      {"temperature", K::kNumber, kOptional},
                                      {"allowedTools", K::kText, kOptional},
                                      {"ragWeightBias", K::kText, kOptional}};
// Both keys are required: a call that leaves out systemPrompt is refused rather than treated as
// "no change".
constexpr ArgDecl kOverlayUpdate[] = {{"id"}, {"systemPrompt"}};
constexpr ArgDecl kPinSession[] = {{"sessionId"}, {"pinned", K::kBool}};
constexpr ArgDecl kPair[] = {{"a"}, {"b"}};
constexpr ArgDecl kKind[] = {{"kind"}};
constexpr ArgDecl kRenameSession[] = {{"sessionId"}, {"name"}};
constexpr ArgDecl kSaveMessage[] = {{"role"}, {"content"}};
constexpr ArgDecl kAgentContinue[] = {{"taskId"}, {"extraSteps", K::kInteger, kOptional}};
constexpr ArgDecl kCode[] = {{"code"}};
constexpr ArgDecl kTaskCreate[] = {{"taskType"},
                                   {"payload", K::kText, kOptional},
                                   {"priority", K::kInteger, kOptional},
                                   {"maxSteps", K::kInteger, kOptional}};
constexpr ArgDecl kStatusFilter[] = {{"statusFilter", K::kText, kOptional}};
constexpr ArgDecl kConnectorCreate[] = {{"params", K::kObject}};
constexpr ArgDecl kPeerFile[] = {{"nodeId"}, {"sourcePath"}};
constexpr ArgDecl kSourceId[] = {{"sourceId"}};
// Port 65535 passes and 65536 does not; 0 also fits the kind.
constexpr ArgDecl kConnectDirectIp[] = {{"ip"}, {"port", K::kU16}};
constexpr ArgDecl kQueueEnqueue[] = {{"opType"}, {"operation"}};
constexpr ArgDecl kMasterUrl[] = {{"masterUrl", K::kText, kOptional}};
// The same key as kCode but a list of its own, so a change to the pairing command leaves
// python_exec as it is.
constexpr ArgDecl kPairingCode[] = {{"code"}};
// An empty array passes; a single element that is not an object refuses the whole argument.
constexpr ArgDecl kRemoteDocs[] = {{"remoteDocs", K::kRecordList}};
constexpr ArgDecl kCloudLogin[] = {{"email"}, {"password"}};
// For an optional argument an explicit null counts as absent, so a handler cannot tell {"body":
// null} from a missing body.
constexpr ArgDecl kCloudRequest[] = {{"method"}, {"path"}, {"body", K::kAny, kOptional}};
constexpr ArgDecl kIsRefresh[] = {{"isRefresh", K::kBool}};
constexpr ArgDecl kResetPin[] = {{"oldPin"}, {"newPin"}};
constexpr ArgDecl kStoreSessionToken[] = {{"token"}, {"isRefresh", K::kBool}};
// The payload is required and of any kind, so here null is accepted as a value; only a missing key
// is refused.
constexpr ArgDecl kDecryptEscrow[] = {{"payload", K::kAny}, {"identityPassword"}};
constexpr ArgDecl kEncryptEscrow[] = {{"vaultKey"}, {"identityPassword"}};
constexpr ArgDecl kExportBackup[] = {{"srcPath"}, {"destPath"}};
constexpr ArgDecl kRecoveryCode[] = {{"recoveryCode"}};

// For commands that read no keys. The dispatcher then has no argument to check, so extra keys go
// unnoticed and even a bytes payload is accepted.
constexpr std::span<const ArgDecl> kNone{};
// Names the third field of CommandDecl; a row without it runs as a task. A command marked this way
// holds up the delivering thread until its handler returns, and the registry refuses a handler for
// it that answers later.
constexpr bool kSync = true;

// Rows may stand in any order, but a name must appear once: the lookup returns one row per name,
// so a duplicate would be unreachable. The test pins the number of rows and of sync rows, and both
// numbers have to follow a change here.
constexpr CommandDecl kTable[] = {
    // Encrypted store and configuration.
    {"config_get", kKey},
    {"config_get_all", kNone},
    {"config_set", kKeyValue},
    {"db_encryption_status", kNone, kSync},
    // Application shell.
    {"dismiss_update_failure", kNone, kSync},
    {"get_local_secret", kNone, kSync},
    {"get_node_id", kNone, kSync},
    {"get_setup_status", kNone, kSync},
    {"greet", kName, kSync},
    {"retry_backend_setup", kNone, kSync},
    {"update_install_failure", kNone, kSync},
    {"vault_embed_status", kNone, kSync},
    // Local model runtime.
    {"get_accel_profile", kNone},
    {"launch_ollama_if_needed", kNone},
    {"delete_local_model", kName},
    {"download_bootstrap_model", kModel},
    {"list_local_models", kNone},
    {"get_active_model", kNone},
    {"offered_chat_models", kNone},
    {"get_context_window", kNone},
    {"set_active_model", kModel},
    {"set_context_window", kValue},
    // Embeddings and vector index.
    {"embed_document", kText},
    {"pq_search", kPqSearch},
    {"pq_train", kNone},
    // Query pipeline.
    {"submit_query", kSubmitQuery},
    // Vault store and indexing.
    {"open_vault_file", kOpenVaultFile},
    {"pick_vault_folder", kNone},
    {"vault_clear_all", kNone},
    {"vault_embed_now", kVaultEmbedNow, kSync},
    {"vault_folder_counts", kNone},
    {"vault_get_stats", kNone},
    {"vault_get_topics", kNone},
    {"vault_index_demo", kIndustry},
    {"vault_index_folder", kPath},
    {"vault_list_folders", kNone},
    {"vault_ocr_status", kNone},
    {"vault_purge_stale", kNone},
    {"vault_remove_folder", kFolder},
    {"vault_reset_embeddings", kNone},
    {"vault_search", kQuery},
    // Text extraction and OCR.
    {"extract_file_text", kPath},
    {"read_file_base64", kPath, kSync},
    // Tools, web search and live data.
    {"set_brave_api_key", kKey},
    // Chat sessions, memory and learning.
    {"archive_session", kSessionId},
    {"clear_chat_history", kNone},
    {"delete_chat_session", kSessionId},
    {"get_archived_sessions", kOptionalSessionType},
    {"get_chat_history", kNone},
    {"get_chat_sessions", kOptionalSessionType},
    {"get_learning_metrics", kNone},
    {"get_pending_response", kSessionId},
    {"knowledge_patch_list", kNone},
    {"load_session", kSessionId},
    {"overlay_activate", kId},
    {"overlay_create", kOverlayCreate},
    {"overlay_delete", kId},
    {"overlay_list", kNone},
    {"overlay_update", kOverlayUpdate},
    {"pin_session", kPinSession},
    {"query_pair_similarity", kPair},
    {"record_learning_event", kKind},
    {"rename_session", kRenameSession},
    {"save_message", kSaveMessage},
    {"submit_implicit_feedback", kFeedback},
    {"submit_message_feedback", kFeedback},
    {"unarchive_session", kSessionId},
    // Agent tasks.
    {"agent_continue", kAgentContinue},
    {"list_tools", kNone},
    {"python_exec", kCode},
    {"task_cancel", kTaskId},
    {"task_create", kTaskCreate},
    {"task_get", kTaskId},
    {"task_list", kStatusFilter},
    {"task_pause", kTaskId},
    {"task_resume", kTaskId},
    // Observability and diagnostics.
    {"check_system_readiness", kNone},
    {"erase_all_data", kNone},
    {"get_system_health", kNone},
    {"reset_node", kNone},
    // Connectors.
    {"connector_create", kConnectorCreate},
    {"connector_delete", kId},
    {"connector_get", kId},
    {"connector_list", kNone},
    {"connector_list_due_retry", kNone},
    {"connector_reset", kId},
    {"connector_sync_now", kId},
    {"gdrive_connect", kNone},
    {"gdrive_connection_status", kNone},
    {"gdrive_disconnect", kNone},
    // Peer discovery, pairing and secure transport.
    {"request_file_from_peer", kPeerFile},
    // Replication and offline queue.
    {"admin_get_recovery_sources", kNone},
    {"admin_import_journal", kSourcePath},
    {"admin_initiate_master_handover", kSourceId},
    {"connect_direct_ip", kConnectDirectIp},
    {"get_node_status", kNone},
    {"get_sync_peers", kNone, kSync},
    {"get_sync_status", kNone, kSync},
    {"offline_queue_enqueue", kQueueEnqueue},
    {"offline_queue_flush", kMasterUrl},
    {"offline_queue_status", kNone},
    {"promote_to_master", kNone},
    {"sync_pair_join", kPairingCode},
    {"sync_pairing_code", kNone},
    {"sync_pairing_rotate", kNone},
    {"sync_pairing_status", kNone},
    {"vault_sync_export", kNone},
    {"vault_sync_receive", kRemoteDocs},
    // Cloud account, sign-in and identity.
    {"account_sign_out", kNone},
    {"account_status", kNone},
    {"clear_session_tokens", kNone, kSync},
    {"cloud_login", kCloudLogin},
    {"cloud_request", kCloudRequest},
    {"get_pin_status", kNone, kSync},
    {"get_session_token", kIsRefresh, kSync},
    {"identity_has_pin", kNone},
    {"identity_lock", kNone, kSync},
    {"identity_reset_pin", kResetPin},
    {"identity_set_pin", kPin},
    {"identity_unlock", kPin},
    {"knowledge_patch_sync", kNone},
    {"refresh_cloud_session", kNone},
    {"set_master_pin", kPin, kSync},
    {"start_desktop_login_flow", kNone},
    {"store_session_token", kStoreSessionToken, kSync},
    {"vault_get_balance", kNone},
    {"vault_get_history", kOptionalPage},
    {"verify_master_pin", kPin, kSync},
    // Backup, restore and key escrow.
    {"backup_recovery_status", kNone, kSync},
    {"decrypt_from_escrow", kDecryptEscrow},
    {"delete_backup", kPath},
    {"encrypt_for_escrow", kEncryptEscrow},
    {"ensure_backup_escrow", kNone, kSync},
    {"export_backup", kExportBackup},
    {"list_backups", kNone},
    {"perform_automated_backup", kBackupTarget},
    {"perform_restore", kBackupTarget},
    {"regenerate_backup_recovery", kNone},
    {"restore_from_path", kPath},
    {"restore_vault_key_from_escrow", kRecoveryCode, kSync},
    // Updater.
    {"check_update", kNone},
    {"install_update", kNone},
    {"update_status", kNone, kSync},
};

// Sorted views for the lookup, built once at compile time.
constexpr std::size_t kCount = std::size(kTable);

// Starts from the row numbers 0, 1, 2 and so on, then orders them by the names they refer to. The
// first entry thus becomes the row number of account_sign_out, and config_get comes before
// config_get_all because a prefix sorts first.
constexpr std::array<std::uint16_t, kCount> sorted_indexes() {
  std::array<std::uint16_t, kCount> order{};
  // Row numbers are kept in 16 bits, which holds for up to 65536 rows.
  for (std::size_t i = 0; i < kCount; ++i) order[i] = static_cast<std::uint16_t>(i);
  // Must use the same ordering as the search in find_command; with two different orderings the
  // binary search would miss names that are present.
  std::sort(order.begin(), order.end(),
            [](std::uint16_t a, std::uint16_t b) { return kTable[a].name < kTable[b].name; });
  return order;
}

// A compile-time constant, so a lookup during the static initialisation of another file already
// finds it filled.
constexpr std::array<std::uint16_t, kCount> kByName = sorted_indexes();

}  // namespace

std::span<const CommandDecl> command_table() { return kTable; }

// The search stops at the first name that is not less than the given one, which need not be equal.
// For "vault_searc" that is vault_search, so the comparison after the search is what makes the
// match exact.
const CommandDecl* find_command(std::string_view name) {
  auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](std::uint16_t i, std::string_view n) { return kTable[i].name < n; });
  // The end test has to come first: a name that sorts after all rows leaves no entry to read.
  if (it == kByName.end() || kTable[*it].name != name) return nullptr;
  // Points into the table itself, so repeated lookups of one name give the same address.
  return &kTable[*it];
}

}  // namespace kestro::shell
