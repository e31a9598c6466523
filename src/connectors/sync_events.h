// The four connector events and their payloads. The sources send the start,
// progress and complete events; the sync run sends the error event after it
// has recorded a failed run. An event that cannot be delivered (no window)
// is dropped without a word: it never affects a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "shell/app_handle.h"

namespace kestro::connectors {

inline constexpr std::string_view kSyncStartEvent = "connector-sync-start";
inline constexpr std::string_view kSyncProgressEvent = "connector-sync-progress";
inline constexpr std::string_view kSyncCompleteEvent = "connector-sync-complete";
inline constexpr std::string_view kSyncErrorEvent = "connector-sync-error";

// The start and complete payload.
struct ConnectorSyncIdEvent {
  std::string connector_id;
};
constexpr auto json_fields(json::Tag<ConnectorSyncIdEvent>) {
  using E = ConnectorSyncIdEvent;
  return json::record<E>("ConnectorSyncIdEvent", json::field("connector_id", &E::connector_id));
}

// "indexed": documents stored so far in this run; "total": documents the
// source set out to store.
struct ConnectorSyncProgressEvent {
  std::string connector_id;
  std::uint64_t indexed = 0;
  std::uint64_t total = 0;
};
constexpr auto json_fields(json::Tag<ConnectorSyncProgressEvent>) {
  using E = ConnectorSyncProgressEvent;
  return json::record<E>("ConnectorSyncProgressEvent", json::field("connector_id", &E::connector_id),
                         json::field("indexed", &E::indexed), json::field("total", &E::total));
}

struct ConnectorSyncErrorEvent {
  std::string connector_id;
  std::string error;
};
constexpr auto json_fields(json::Tag<ConnectorSyncErrorEvent>) {
  using E = ConnectorSyncErrorEvent;
  return json::record<E>("ConnectorSyncErrorEvent", json::field("connector_id", &E::connector_id),
                         json::field("error", &E::error));
}

void emit_connector_sync_start(const shell::AppHandle& app, std::string_view connector_id);
void emit_connector_sync_progress(const shell::AppHandle& app, std::string_view connector_id, std::uint64_t indexed,
                                  std::uint64_t total);
void emit_connector_sync_complete(const shell::AppHandle& app, std::string_view connector_id);
void emit_connector_sync_error(const shell::AppHandle& app, std::string_view connector_id, std::string_view error);

}  // namespace kestro::connectors
