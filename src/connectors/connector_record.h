// The record forms around the connector registry (the `connectors` table):
// one configured source as a record and its compact JSON form, the five sync
// states, the reset reply, the creation command's argument and the
// credentials of a network-share connector. Pure values and functions; any
// thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/sqlite.h"

namespace kestro::connectors {

enum class ConnectorSyncStatus { kPending, kSyncing, kComplete, kIncomplete, kFailed };

// "PENDING", "SYNCING", "COMPLETE", "INCOMPLETE" or "FAILED".
std::string_view sync_status_text(ConnectorSyncStatus status);
// An exact, case-sensitive match of one of the five texts; anything else
// (other letter case, blanks, empty text) is PENDING.
ConnectorSyncStatus parse_sync_status(std::string_view text);

struct ConnectorRecord {
  std::string id;
  std::string connector_type;  // "gdrive" or "nas_smb", as stored
  std::string display_name;
  // Passed through unparsed; for "nas_smb" a NasCredentials object.
  std::optional<std::string> credentials_json;
  std::string root_path;  // the Drive folder id or the share path
  ConnectorSyncStatus sync_status = ConnectorSyncStatus::kPending;
  // Times stay the text the database returned.
  std::optional<std::string> last_full_sync_at;
  std::optional<std::string> last_sync_error;
  std::int64_t retry_count = 0;
  std::optional<std::string> next_retry_at;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ConnectorRecord&, const ConnectorRecord&) = default;
};

}  // namespace kestro::connectors

namespace kestro::json {
// Written as its text; read from a text by parse_sync_status.
template <>
struct Codec<connectors::ConnectorSyncStatus> {
  static Status read(Reader& r, connectors::ConnectorSyncStatus& out);
  static void write(Writer& w, connectors::ConnectorSyncStatus v) { w.string_value(connectors::sync_status_text(v)); }
};
}  // namespace kestro::json

namespace kestro::connectors {

// All twelve keys, always, in member order; absent values as null.
constexpr auto json_fields(json::Tag<ConnectorRecord>) {
  using R = ConnectorRecord;
  return json::record<R>(
      "ConnectorRecord", json::field("id", &R::id), json::field("connector_type", &R::connector_type),
      json::field("display_name", &R::display_name), json::field("credentials_json", &R::credentials_json),
      json::field("root_path", &R::root_path), json::field("sync_status", &R::sync_status),
      json::field("last_full_sync_at", &R::last_full_sync_at), json::field("last_sync_error", &R::last_sync_error),
      json::field("retry_count", &R::retry_count), json::field("next_retry_at", &R::next_retry_at),
      json::field("created_at", &R::created_at), json::field("updated_at", &R::updated_at));
}

// One row of a query on `connectors`, read by column name. Never fails: a
// missing column or a value of another storage class gives the member's
// default (empty text, absent, 0, PENDING) and nothing is reported.
ConnectorRecord connector_record_from_row(const db::Row& row);

// One record per row, in row order; nothing is dropped.
std::vector<ConnectorRecord> collect_connector_records(std::span<const db::Row> rows);

// Appends the compact JSON form of the record to `out`. The commands build
// their three shapes from it: one record, "null" for an id without a row,
// and "[" records joined by "," "]".
void serialize_connector_record(const ConnectorRecord& record, std::string& out);

// The reset command's reply: {"id":...,"sync_status":...}, compact.
std::string serialize_connector_sync_status(std::string_view id, std::string_view sync_status);

// The `params` argument of `connector_create`.
struct CreateConnectorParams {
  std::string id;
  std::string connector_type;
  std::string display_name;
  std::optional<std::string> credentials_json;
  std::string root_path;
  friend bool operator==(const CreateConnectorParams&, const CreateConnectorParams&) = default;
};

constexpr auto json_fields(json::Tag<CreateConnectorParams>) {
  using P = CreateConnectorParams;
  return json::record<P>(
      "CreateConnectorParams", json::field("id", &P::id), json::field("connector_type", &P::connector_type),
      json::field("display_name", &P::display_name), json::field("credentials_json", &P::credentials_json),
      json::field("root_path", &P::root_path));
}

// From the already parsed argument: an object (extra keys ignored) or an
// array of exactly five values. Errors carry the reader's text without a
// position ("missing field `root_path`", "invalid length 6, expected fewer
// elements in array").
Result<CreateConnectorParams> deserialize_create_connector_params(const json::Value& params);

// The credentials of a "nas_smb" connector, kept as JSON text in the row.
struct NasCredentials {
  std::string host;
  std::string share;
  std::string username;
  std::string password;
  std::optional<std::string> domain;
  std::optional<std::string> root_subpath;
  friend bool operator==(const NasCredentials&, const NasCredentials&) = default;
};

constexpr auto json_fields(json::Tag<NasCredentials>) {
  using N = NasCredentials;
  return json::record<N>("NasCredentials", json::field("host", &N::host), json::field("share", &N::share),
                         json::field("username", &N::username), json::field("password", &N::password),
                         json::field("domain", &N::domain), json::field("root_subpath", &N::root_subpath));
}

// From the stored text: exactly one JSON value, an object or an array of six
// values. Errors end with the line and column of the fault.
Result<NasCredentials> deserialize_nas_credentials(std::string_view credentials_json);

}  // namespace kestro::connectors
