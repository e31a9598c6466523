/*
 * Converts between database rows, connector records and JSON text. Row reading goes column by
 * column through small helpers that turn a missing or mistyped value into a default, so one bad
 * column never costs the whole record. Status texts pass through one table in both directions, and
 * the JSON conversions follow the field lists declared beside the types.
 */
#include "connectors/connector_record.h"

#include <array>
#include <utility>

namespace kestro::connectors {
namespace {

struct StatusText {
  ConnectorSyncStatus status;
  std::string_view text;
};

// Searched in both directions. PENDING must stay first, because sync_status_text falls back to the
// front entry.
constexpr std::array<StatusText, 5> kStatusTexts = {{
    {ConnectorSyncStatus::kPending, "PENDING"},
    {ConnectorSyncStatus::kSyncing, "SYNCING"},
    {ConnectorSyncStatus::kComplete, "COMPLETE"},
    {ConnectorSyncStatus::kIncomplete, "INCOMPLETE"},
    {ConnectorSyncStatus::kFailed, "FAILED"},
}};

std::string text_or_empty(const db::Row& row, std::string_view column) {
  return row.text(column).value_or(std::string());
}

// The row's answer has two layers: whether the column could be read as text or NULL, and whether
// it held a value. Both kinds of absence collapse into one nullopt here.
std::optional<std::string> optional_text(const db::Row& row, std::string_view column) {
  return row.optional_text(column).value_or(std::nullopt);
}

}  // namespace

std::string_view sync_status_text(ConnectorSyncStatus status) {
  for (const auto& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  // Reached only by a value outside the five enumerators.
  return kStatusTexts.front().text;
}

ConnectorSyncStatus parse_sync_status(std::string_view text) {
  for (const auto& entry : kStatusTexts) {
    if (entry.text == text) return entry.status;
  }
  return ConnectorSyncStatus::kPending;
}

ConnectorRecord connector_record_from_row(const db::Row& row) {
  ConnectorRecord out;
  out.id = text_or_empty(row, "id");
  out.connector_type = text_or_empty(row, "connector_type");
  out.display_name = text_or_empty(row, "display_name");
  out.credentials_json = optional_text(row, "credentials_json");
  out.root_path = text_or_empty(row, "root_path");
  // An unreadable status reads "PENDING", which parses as PENDING.
  out.sync_status = parse_sync_status(row.text("sync_status").value_or(std::string()));
  out.last_full_sync_at = optional_text(row, "last_full_sync_at");
  out.last_sync_error = optional_text(row, "last_sync_error");
  // Text is not converted: a stored "3" gives 0.
  out.retry_count = row.integer("retry_count").value_or(0);
  out.next_retry_at = optional_text(row, "next_retry_at");
  out.created_at = text_or_empty(row, "created_at");
  out.updated_at = text_or_empty(row, "updated_at");
  return out;
}

std::vector<ConnectorRecord> collect_connector_records(std::span<const db::Row> rows) {
  std::vector<ConnectorRecord> records;
  records.reserve(rows.size());
  for (const db::Row& row : rows) records.push_back(connector_record_from_row(row));
  return records;
}

void serialize_connector_record(const ConnectorRecord& record, std::string& out) { out += json::write(record); }

// The writer escapes the id, so c"1 comes out as c\"1 and cannot break the object.
std::string serialize_connector_sync_status(std::string_view id, std::string_view sync_status) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string_value(id);
  w.key("sync_status");
  w.string_value(sync_status);
  w.end_object();
  return w.take();
}

Result<CreateConnectorParams> deserialize_create_connector_params(const json::Value& params) {
  return json::from_value<CreateConnectorParams>(params);
}

Result<NasCredentials> deserialize_nas_credentials(std::string_view credentials_json) {
  return json::read<NasCredentials>(credentials_json);
}

}  // namespace kestro::connectors

namespace kestro::json {
// Only a value that is not a string is an error, and it leaves `out` untouched. An unknown text is
// accepted as PENDING.
Status Codec<connectors::ConnectorSyncStatus>::read(Reader& r, connectors::ConnectorSyncStatus& out) {
  std::string text;
  KESTRO_TRY_STATUS(r.read_string(text));
  out = connectors::parse_sync_status(text);
  return ok();
}
}  // namespace kestro::json
