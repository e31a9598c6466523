/*
 * Holds the fixed list of commands with their argument lists and finds a command by its name. The
 * table is grouped by subject for the reader, so a second array keeps the row indexes in name
 * order; find_command searches that array and returns a pointer into the table. All of this is
 * constant data built at compile time, so lookups need no lock or set-up call, and the spans and
 * pointers handed out stay valid for the whole run. A new command needs just a row, plus an
 * argument list if no existing one fits, because the count and the sorted array are derived from
 * the table.
 */
#include "app_core/commands_table.h"

#include <algorithm>
#include <array>

namespace kestro::app {
namespace {

using K = ArgKind;
// Names the third field of an argument row, so that a row does not end in a bare true. Rows that
// leave it out take the field's default; for greet's name that means a missing key is answered
// with an error.
constexpr bool kOptional = true;

// Argument lists, shared where several commands read the same keys.
constexpr ArgSpec kKey[] = {{"key"}};
// The strings are the JSON keys a caller sends, so their spelling and case are part of the
// interface.
constexpr ArgSpec kKeyValue[] = {{"key"}, {"value"}};
constexpr ArgSpec kName[] = {{"name"}};
constexpr ArgSpec kModel[] = {{"model"}};
constexpr ArgSpec kValue[] = {{"value"}};
constexpr ArgSpec kText[] = {{"text"}};
constexpr ArgSpec kPath[] = {{"path"}};
// Shared by overlay and connector commands, among them overlay_delete and connector_get. Changing
// it changes them all; a command that needs one more key needs a list of its own.
constexpr ArgSpec kId[] = {{"id"}};
constexpr ArgSpec kSessionId[] = {{"sessionId"}};
// The kind is written out because the fields are filled by position: the optional flag comes third
// and cannot be given without the second.
constexpr ArgSpec kOptionalSessionType[] = {{"sessionType", K::kText, kOptional}};
constexpr ArgSpec kTaskId[] = {{"taskId"}};
// Serves both the identity commands and the master PIN commands, so a key added here would reach
// both groups.
constexpr ArgSpec kPin[] = {{"pin"}};
constexpr ArgSpec kSourcePath[] = {{"sourcePath"}};
constexpr ArgSpec kOptionalPage[] = {{"page", K::kU32, kOptional}};
// Implicit and message feedback read the same two keys; only the command name tells them apart.
constexpr ArgSpec kFeedback[] = {{"queryText"}, {"positive", K::kBool}};
constexpr ArgSpec kBackupTarget[] = {{"target", K::kBackupTarget}};

constexpr ArgSpec kPqSearch[] = {{"query", K::kNumberList}, {"topK", K::kInteger}};
constexpr ArgSpec kSubmitQuery[] = {{"text"},
                                    {"sessionId"},
                                    {"sessionType", K::kText, kOptional},
                                    {"stream", K::kBool, kOptional},
                                    {"imageData", K::kText, kOptional}};
constexpr ArgSpec kOpenVaultFile[] = {{"path"}, {"page", K::kU32, kOptional}};
constexpr ArgSpec kVaultEmbedNow[] = {{"on", K::kBool}};
constexpr ArgSpec kIndustry[] = {{"industry"}};
constexpr ArgSpec kFolder[] = {{"folder"}};
constexpr ArgSpec kQuery[] = {{"query"}};
// The id may be left out when an overlay is created, whereas kOverlayUpdate requires it, since an
// update has to say which overlay it means.
constexpr ArgSpec kOverlayCreate[] = {{"id", K::kText, kOptional},
                                      {"name"},
                                      {"systemPrompt"},
                                      {"temperature", K::kNumber, kOptional},
                                      {"allowedTools", K::kText, kOptional},
                                      {"ragWeightBias", K::kText, kOptional}};
constexpr ArgSpec kOverlayUpdate[] = {{"id"}, {"systemPrompt"}};
constexpr ArgSpec kPinSession[] = {{"sessionId"}, {"pinned", K::kBool}};
constexpr ArgSpec kPair[] = {{"a"}, {"b"}};
constexpr ArgSpec kKind[] = {{"kind"}};
constexpr ArgSpec kRenameSession[] = {{"sessionId"}, {"name"}};
constexpr ArgSpec kSaveMessage[] = {{"role"}, {"content"}};
constexpr ArgSpec kAgentContinue[] = {{"taskId"}, {"extraSteps", K::kInteger, kOptional}};
constexpr ArgSpec kCode[] = {{"code"}};
constexpr ArgSpec kTaskCreate[] = {{"taskType"},
                                   {"payload", K::kText, kOptional},
                                   {"priority", K::kInteger, kOptional},
                                   {"maxSteps", K::kInteger, kOptional}};
constexpr ArgSpec kStatusFilter[] = {{"statusFilter", K::kText, kOptional}};
constexpr ArgSpec kConnectorCreate[] = {{"params", K::kObject}};
constexpr ArgSpec kPeerFile[] = {{"nodeId"}, {"sourcePath"}};
constexpr ArgSpec kSourceId[] = {{"sourceId"}};
// Port numbers end at 65535, which is just what a 16-bit kind can hold.
constexpr ArgSpec kConnectDirectIp[] = {{"ip"}, {"port", K::kU16}};
constexpr ArgSpec kQueueEnqueue[] = {{"opType"}, {"operation"}};
constexpr ArgSpec kMasterUrl[] = {{"masterUrl", K::kText, kOptional}};
// Has the same key as kCode but stays separate: one is the code python_exec runs, the other the
// code sync_pair_join takes, and either list can change without the other.
constexpr ArgSpec kPairingCode[] = {{"code"}};
constexpr ArgSpec kRemoteDocs[] = {{"remoteDocs", K::kRecordList}};
constexpr ArgSpec kCloudLogin[] = {{"email"}, {"password"}};
constexpr ArgSpec kCloudRequest[] = {{"method"}, {"path"}, {"body", K::kAny, kOptional}};
constexpr ArgSpec kIsRefresh[] = {{"isRefresh", K::kBool}};
constexpr ArgSpec kResetPin[] = {{"oldPin"}, {"newPin"}};
// The isRefresh flag is required here and in kIsRefresh, so a caller names the kind of token both
// when storing and when reading it.
constexpr ArgSpec kStoreSessionToken[] = {{"token"}, {"isRefresh", K::kBool}};
constexpr ArgSpec kDecryptEscrow[] = {{"payload", K::kObject}, {"identityPassword"}};
constexpr ArgSpec kEncryptEscrow[] = {{"vaultKey"}, {"identityPassword"}};
constexpr ArgSpec kExportBackup[] = {{"srcPath"}, {"destPath"}};
constexpr ArgSpec kRecoveryCode[] = {{"recoveryCode"}};

// An empty span stands for no arguments, because C++ does not allow an array of length zero.
constexpr std::span<const ArgSpec> kNone{};
// Names the third field of a command row, in the way kOptional does for arguments.
constexpr bool kSync = true;

// Each row gives the name, the argument list and, where needed, the sync flag; no row names a
// handler. Rows may stand in any order, since lookups go through kByName. Names must be unique: a
// duplicate would still compile, but find_command could return only one of the two rows, and
// std::sort does not promise which of them comes first.
constexpr CommandSpec kTable[] = {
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
    {"extract_file_text", kPath, kSync},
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

// Sorts indexes instead of rows, so the table keeps its grouping. The array starts as 0, 1, 2 and
// so on, where 0 is config_get; after the sort its first entry is the index of account_sign_out,
// although that row stands far down the table.
constexpr std::array<std::uint16_t, kCount> sorted_indexes() {
  std::array<std::uint16_t, kCount> order{};
  // Sixteen bits are enough for 65536 rows and keep the array small; the cast is explicit because
  // the loop counter is wider.
  for (std::size_t i = 0; i < kCount; ++i) order[i] = static_cast<std::uint16_t>(i);
  // Names compare character by character and with case, and a shorter name comes before a longer
  // one that starts with it, as config_get before config_get_all. The search in find_command has
  // to use the same order.
  std::sort(order.begin(), order.end(),
            [](std::uint16_t a, std::uint16_t b) { return kTable[a].name < kTable[b].name; });
  return order;
}

// Being constexpr, this is sorted by the compiler and cannot fall out of step with the table.
constexpr std::array<std::uint16_t, kCount> kByName = sorted_indexes();

}  // namespace

// Gives the rows in the table's own grouped order, not in name order.
std::span<const CommandSpec> command_table() { return kTable; }

// Matches the whole name exactly and returns null for an unknown one, so callers must test the
// result. The pointer refers to the static table and is not the caller's to free.
const CommandSpec* find_command(std::string_view name) {
  // Finds the first row, in name order, whose name is not less than the one asked for. That is
  // only a candidate, not yet a match.
  auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](std::uint16_t i, std::string_view n) { return kTable[i].name < n; });
  // The end test must come first, because the end iterator cannot be read. "zzz" sorts after every
  // name and stops there; "gree" lands on greet and is turned away by the comparison of names.
  if (it == kByName.end() || kTable[*it].name != name) return nullptr;
  return &kTable[*it];
}

}  // namespace kestro::app
