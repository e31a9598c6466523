/*
 * Answers two read-only chat commands from the database. Each command handler takes the pool from
 * the shell's state, runs its query and returns JSON, with stored arrays going through one
 * tolerant parser. SQL failures travel back as errors, whereas unusable stored JSON turns into an
 * empty array.
 */
#include "query/session/pending_answer.h"

#include <optional>
#include <string>
#include <utility>

#include "config/config_table.h"

namespace kestro::query_session {
namespace {

// Stored JSON text as an array, members kept in their stored order; anything
// else (no text, not JSON, not an array) is the empty array.
json::Value stored_array(const std::optional<std::string>& text) {
  if (text) {
    auto value = json::parse_keeping_order(*text);
    if (value && value->is_array()) return std::move(*value);
  }
  return json::Value(json::Array());
}

// Both commands share these options: the handlers fetch the pool that is declared here as their
// state, and their statements may block.
shell::HandlerOptions needs_pool() { return shell::HandlerOptions().state<db::DbPool>("pool").run_blocking(); }

}  // namespace

constexpr std::string_view kNewestAnswer =
    "SELECT content, model_used, citations_json FROM chat_messages WHERE session_id = ?1 AND role = 'assistant' "
    "ORDER BY created_at DESC, id DESC LIMIT 1";

Result<json::Value> get_pending_response(const db::DbPool& pool, std::string_view session_id) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(kNewestAnswer, session_id));
  // No row is a normal outcome and gives JSON null, distinct from the error of a failed query.
  if (!row) return json::Value();
  KESTRO_TRY(std::string content, row->text("content"));
  // A NULL model becomes JSON null further down, but a column that cannot be read as text fails
  // the whole call.
  KESTRO_TRY(std::optional<std::string> model, row->optional_text("model_used"));
  // Citations that cannot be read count as none, like text that is not JSON.
  auto citations = row->optional_text("citations_json").value_or(std::nullopt);

  json::Value out = json::Object();
  out.member("citations") = stored_array(citations);
  out.member("model") = model ? json::Value(std::move(*model)) : json::Value();
  out.member("response") = std::move(content);
  return out;
}

Result<json::Value> knowledge_patch_list(const db::DbPool& pool) {
  KESTRO_TRY(std::optional<std::string> cached, config::read_config_row(pool, kKnowledgePatchesCacheKey));
  if (!cached) return json::Value(json::Array());
  return stored_array(cached);
}

// The first registration that fails ends the function, so the second command is then not added.
Status register_session_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "get_pending_response",
      [](const shell::CommandCall& c) -> shell::Reply {
        return get_pending_response(c.state<db::DbPool>(), c.text("sessionId"));
      },
      needs_pool()));
  return registry.add(
      "knowledge_patch_list",
      [](const shell::CommandCall& c) -> shell::Reply { return knowledge_patch_list(c.state<db::DbPool>()); },
      needs_pool());
}

}  // namespace kestro::query_session
