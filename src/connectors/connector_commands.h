// The registry's UI commands: connector_create, connector_get,
// connector_list, connector_list_due_retry, connector_delete and
// connector_reset. Each runs on the blocking pool with the managed pool.
//
// The answers never show a password: a record's credentials text is written
// again compactly with the value of its "password" member replaced by
// "********" (a text that is not a JSON object is shown as "********"). The
// stored text is unchanged, since the network-share source reads it.
#pragma once

#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "connectors/connector_record.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::connectors {

inline constexpr std::string_view kGdriveType = "gdrive";
inline constexpr std::string_view kNasSmbType = "nas_smb";
inline constexpr std::string_view kMaskedSecret = "********";
inline constexpr std::string_view kNotFoundAfterInsert = "Connector not found after insert";

// "Unknown connector_type: " and the type as given.
std::string unknown_connector_type_text(std::string_view connector_type);

// The credentials text as the commands show it (see above).
std::string mask_credentials(std::string_view credentials_json);
// The record's JSON value with its credentials masked.
json::Value connector_answer(ConnectorRecord record);

// The bodies of the commands.
Result<json::Value> connector_create(const db::DbPool& pool, const CreateConnectorParams& params);
Result<json::Value> connector_get(const db::DbPool& pool, std::string_view id);
Result<json::Value> connector_list(const db::DbPool& pool);
Result<json::Value> connector_list_due_retry(const db::DbPool& pool);
Result<json::Value> connector_delete(const db::DbPool& pool, std::string_view id);
Result<json::Value> connector_reset(const db::DbPool& pool, std::string_view id);

Status register_connector_commands(shell::CommandRegistry& registry);

}  // namespace kestro::connectors
