/*
 * Puts the connector registry behind UI commands. Each command body calls a registry function,
 * passes its error on unchanged, and turns the result into JSON. Records leave through
 * connector_answer, which masks the credentials, so a new command that returns a record must go
 * through it as well. The registration at the end binds the bodies to their command names and to
 * the shared pool.
 */
#include "connectors/connector_commands.h"

#include <utility>
#include <vector>

#include "connectors/connector_registry.h"

namespace kestro::connectors {
namespace {

constexpr std::string_view kPasswordMember = "password";

// Takes the list by value so that each record can be moved into its answer; an empty list gives an
// empty array.
json::Value records_answer(std::vector<ConnectorRecord> records) {
  json::Array out;
  out.reserve(records.size());
  for (auto& record : records) out.push_back(connector_answer(std::move(record)));
  return json::Value(std::move(out));
}

// Shared by the registrations, so the commands declare the same state and all run as blocking
// work.
shell::HandlerOptions needs_pool() { return shell::HandlerOptions().state<db::DbPool>("db").run_blocking(); }

}  // namespace

std::string unknown_connector_type_text(std::string_view connector_type) {
  return "Unknown connector_type: " + std::string(connector_type);
}

// Parses and rewrites the text instead of searching in it, so spacing and the type of the value do
// not matter: {"password":12} becomes {"password":"********"}.
std::string mask_credentials(std::string_view credentials_json) {
  auto value = json::parse_keeping_order(credentials_json);
  // Text that cannot be parsed may still contain the password, so nothing of it is shown.
  if (!value || !value->is_object()) return std::string(kMaskedSecret);
  json::Object members = *value->if_object();
  // Replaces an existing member in place, which keeps its position; a missing password is not
  // added. Members inside nested objects are left as they are.
  if (auto it = members.find(kPasswordMember); it != members.end()) it->second = json::Value(kMaskedSecret);
  return json::Value(std::move(members)).dump();
}

// Works on its own copy of the record. Absent credentials stay absent, so the UI can tell none
// from masked ones.
json::Value connector_answer(ConnectorRecord record) {
  if (record.credentials_json) record.credentials_json = mask_credentials(*record.credentials_json);
  return json::to_value(record);
}

Result<json::Value> connector_create(const db::DbPool& pool, const CreateConnectorParams& params) {
  // Checked before the insert, so a refused type leaves no row. The comparison is exact: "GDrive"
  // is refused.
  if (params.connector_type != kGdriveType && params.connector_type != kNasSmbType) {
    return fail(unknown_connector_type_text(params.connector_type));
  }
  KESTRO_TRY_STATUS(insert_connector(pool, params));
  // Read back because the answer includes columns the parameters do not give, such as the status
  // and creation time.
  KESTRO_TRY(auto record, get_connector(pool, params.id));
  if (!record) return fail(std::string(kNotFoundAfterInsert));
  return connector_answer(std::move(*record));
}

Result<json::Value> connector_get(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(auto record, get_connector(pool, id));
  // An unknown id is answered with JSON null and is not an error.
  if (!record) return json::Value();
  return connector_answer(std::move(*record));
}

Result<json::Value> connector_list(const db::DbPool& pool) {
  KESTRO_TRY(auto records, list_connectors(pool));
  return records_answer(std::move(records));
}

Result<json::Value> connector_list_due_retry(const db::DbPool& pool) {
  KESTRO_TRY(auto records, list_connectors_due_retry(pool));
  return records_answer(std::move(records));
}

Result<json::Value> connector_delete(const db::DbPool& pool, std::string_view id) {
  // False means that there was no such connector, so deleting twice gives true and then false.
  KESTRO_TRY(bool deleted, delete_connector(pool, id));
  return json::Value(deleted);
}

Result<json::Value> connector_reset(const db::DbPool& pool, std::string_view id) {
  // The reply is built from the update's result without reading the row, so an unknown id is
  // answered with PENDING too.
  KESTRO_TRY(auto update, reset_connector(pool, id));
  json::Object reply;
  reply.append("id", json::Value(std::move(update.id)));
  reply.append("sync_status", json::Value(std::move(update.sync_status)));
  return json::Value(std::move(reply));
}

// Adds the commands one after another and returns at the first one that is refused, leaving the
// later ones unregistered.
Status register_connector_commands(shell::CommandRegistry& registry) {
  using shell::CommandCall;
  using shell::Reply;
  KESTRO_TRY_STATUS(registry.add(
      "connector_create",
      [](const CommandCall& c) -> Reply {
        return connector_create(c.state<db::DbPool>(), c.read<CreateConnectorParams>("params"));
      },
      needs_pool().check("params", shell::check_as<CreateConnectorParams>())));
  KESTRO_TRY_STATUS(registry.add(
      "connector_get", [](const CommandCall& c) -> Reply { return connector_get(c.state<db::DbPool>(), c.text("id")); },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "connector_list", [](const CommandCall& c) -> Reply { return connector_list(c.state<db::DbPool>()); },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "connector_list_due_retry",
      [](const CommandCall& c) -> Reply { return connector_list_due_retry(c.state<db::DbPool>()); }, needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "connector_delete",
      [](const CommandCall& c) -> Reply { return connector_delete(c.state<db::DbPool>(), c.text("id")); },
      needs_pool()));
  return registry.add(
      "connector_reset",
      [](const CommandCall& c) -> Reply { return connector_reset(c.state<db::DbPool>(), c.text("id")); }, needs_pool());
}

}  // namespace kestro::connectors
