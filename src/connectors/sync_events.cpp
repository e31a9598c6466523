/*
 * Turns each call into one app.emit: the arguments are copied into a payload struct,
 * json::to_value renders it through the json_fields of its type, and the matching event name goes
 * with it. No state is kept and nothing is returned to the sender.
 */
#include "connectors/sync_events.h"

namespace kestro::connectors {

void emit_connector_sync_start(const shell::AppHandle& app, std::string_view connector_id) {
  app.emit(kSyncStartEvent, json::to_value(ConnectorSyncIdEvent{std::string(connector_id)}));
}

void emit_connector_sync_progress(const shell::AppHandle& app, std::string_view connector_id, std::uint64_t indexed,
                                  std::uint64_t total) {
  // Both counts have the same type and are filled by position, so their order here must follow the
  // struct.
  app.emit(kSyncProgressEvent, json::to_value(ConnectorSyncProgressEvent{std::string(connector_id), indexed, total}));
}

void emit_connector_sync_complete(const shell::AppHandle& app, std::string_view connector_id) {
  app.emit(kSyncCompleteEvent, json::to_value(ConnectorSyncIdEvent{std::string(connector_id)}));
}

void emit_connector_sync_error(const shell::AppHandle& app, std::string_view connector_id, std::string_view error) {
  app.emit(kSyncErrorEvent, json::to_value(ConnectorSyncErrorEvent{std::string(connector_id), std::string(error)}));
}

}  // namespace kestro::connectors
