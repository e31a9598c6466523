/*
 * Turns persona commands into SQL on the `overlays` table and gives the question path two reads of
 * the active row. A command's arguments go from its registered handler to a function that borrows
 * a pooled connection, runs its statements and returns JSON or an error. Create checks the whole
 * draft before it touches the database, with the same tool list parser that later reads the stored
 * text back. The active flag is the state shared by all: activation moves it inside one
 * transaction, replacing a row leaves it alone, and the two reads select by it. Those reads turn
 * failures into an empty optional instead of an error.
 */
#include "overlays/overlay_commands.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/hex.h"
#include "identity/vault_key.h"
#include "overlays/overlay.h"
#include "text/unicode.h"

namespace kestro::overlays {
namespace {

// The texts of a JSON array of texts; nothing for any other JSON.
std::optional<std::vector<std::string>> parse_tool_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> tools;
  for (const auto& element : *value->if_array()) {
    const std::string* id = element.if_string();
    // One element that is not a string rejects the whole list: `["a",1]` gives nothing, not
    // `["a"]`. An empty array passes and gives an empty list, which callers must keep apart from
    // nothing.
    if (id == nullptr) return std::nullopt;
    tools.push_back(*id);
  }
  return tools;
}

bool is_array_of_strings(std::string_view text) { return parse_tool_list(text).has_value(); }

bool is_object(std::string_view text) {
  auto value = json::parse(text);
  return value && value->is_object();
}

// Only judges the text; the caller's string keeps its surrounding white space when stored.
bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// The draft's first failing check, in the order the user sees them.
Status check_draft(const OverlayDraft& draft) {
  // An absent optional skips its check, but an empty string is present and fails, since it is not
  // JSON.
  if (draft.allowed_tools && !is_array_of_strings(*draft.allowed_tools)) {
    return fail(std::string(kAllowedToolsInvalid));
  }
  if (draft.rag_weight_bias && !is_object(*draft.rag_weight_bias)) return fail(std::string(kWeightBiasInvalid));
  if (is_blank(draft.name) || is_blank(draft.system_prompt)) return fail(std::string(kNameAndPromptRequired));
  return ok();
}

// Handlers wait for a pooled connection and for SQL, so they are run as blocking work. The
// registrations below share these options, which also declare the pool that each handler fetches
// with `c.state<db::DbPool>()`.
shell::HandlerOptions needs_pool() { return shell::HandlerOptions().state<db::DbPool>("pool").run_blocking(); }

}  // namespace

std::string overlay_not_found_text(std::string_view id) {
  return "NOT_FOUND: Overlay '" + std::string(id) + "' does not exist.";
}

std::string new_overlay_id() {
  std::array<std::uint8_t, 16> bytes{};
  identity::fill_os_random(bytes);
  // The high half of byte 6 becomes 4 and the low half stays random: 0xAB gives 0x0B | 0x40 =
  // 0x4B, so the third group starts with "4".
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF gives 0x3F | 0x80 = 0xBF, so the fourth group starts with 8,
  // 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(bytes);
  // Sixteen bytes make 32 digits, cut as 8-4-4-4-12; the four hyphens bring the length to 36.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

// A replaced row keeps is_active and created_at.
constexpr std::string_view kUpsertOverlay =
    "INSERT INTO overlays (id, name, system_prompt, temperature, allowed_tools, rag_weight_bias, is_active) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, FALSE) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
    "system_prompt = excluded.system_prompt, temperature = excluded.temperature, "
    "allowed_tools = excluded.allowed_tools, rag_weight_bias = excluded.rag_weight_bias, "
    "updated_at = CURRENT_TIMESTAMP";

Result<json::Value> overlay_create(const db::DbPool& pool, const OverlayDraft& draft) {
  KESTRO_TRY_STATUS(check_draft(draft));
  // A given id is used as it stands. If a row already has it, the statement takes its conflict
  // branch and updates that row.
  std::string id = draft.id ? *draft.id : new_overlay_id();
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // The arguments follow ?1 to ?6 in order. A replacement is complete: a draft without a
  // temperature overwrites an earlier 0.3 with NULL.
  KESTRO_TRY_STATUS(connection->execute(kUpsertOverlay, id, draft.name, draft.system_prompt, draft.temperature,
                                        draft.allowed_tools, draft.rag_weight_bias));
  return json::Value(std::move(id));
}

constexpr std::string_view kUpdatePrompt =
    "UPDATE overlays SET system_prompt = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2";

Result<json::Value> overlay_update(const db::DbPool& pool, std::string_view id, std::string_view system_prompt) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // The prompt is bound first and the id second, the reverse of this function's parameters.
  KESTRO_TRY(std::int64_t changed, connection->execute(kUpdatePrompt, system_prompt, id));
  // SQLite counts matched rows even when the new text equals the old, so zero means that no row
  // has the id.
  if (changed == 0) return fail(overlay_not_found_text(id));
  return json::Value(true);
}

constexpr std::string_view kListOverlays =
    "SELECT id, name, system_prompt, is_active, temperature, allowed_tools, rag_weight_bias "
    "FROM overlays ORDER BY created_at ASC";

Result<json::Value> overlay_list(const db::DbPool& pool) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kListOverlays));
  // One row that cannot be converted fails the whole list; an empty table gives an empty array.
  KESTRO_TRY(auto overlays, overlay_from_row(rows));
  return json::to_value(overlays);
}

constexpr std::string_view kActivePersona =
    "SELECT system_prompt, temperature FROM overlays WHERE is_active = TRUE LIMIT 1";

std::optional<ActivePersona> active_persona(const db::DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  auto rows = (*connection)->query(kActivePersona);
  if (!rows || rows->empty()) return std::nullopt;
  const db::Row& row = rows->front();
  ActivePersona persona;
  // Two layers are unwrapped here: the read may fail for a value of another type, and a successful
  // read may still hold no text. Either way the prompt stays absent and the temperature is still
  // read.
  if (auto prompt = row.optional_text("system_prompt")) persona.system_prompt = std::move(*prompt);
  if (auto real = row.optional_real("temperature")) {
    // A successful real read is taken even when it holds no value. Only a failed one falls through
    // to the integer read, so a stored integer 3 becomes 3.0.
    persona.temperature = *real;
  } else if (auto whole = row.optional_integer("temperature"); whole && *whole) {
    persona.temperature = static_cast<double>(**whole);
  }
  return persona;
}

constexpr std::string_view kActiveAllowedTools = "SELECT allowed_tools FROM overlays WHERE is_active = TRUE LIMIT 1";

std::optional<std::vector<std::string>> active_allowed_tools(const db::DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  auto rows = (*connection)->query(kActiveAllowedTools);
  if (!rows || rows->empty()) return std::nullopt;
  auto text = rows->front().optional_text("allowed_tools");
  // The first test covers a failed read, the second a NULL column.
  if (!text || !*text) return std::nullopt;
  return parse_tool_list(**text);
}

constexpr std::string_view kDeactivateAll = "UPDATE overlays SET is_active = FALSE";
constexpr std::string_view kActivate =
    "UPDATE overlays SET is_active = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?1";

Result<json::Value> overlay_activate(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // Both statements in one write transaction: activations at the same moment
  // run one after the other, so exactly one persona ends up active.
  KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(*connection, db::Transaction::Mode::kImmediate));
  // Clearing must come first; after `kActivate` it would wipe the flag just set.
  KESTRO_TRY_STATUS(connection->execute(kDeactivateAll));
  KESTRO_TRY(std::int64_t changed, connection->execute(kActivate, id));
  // An unknown id still leaves no persona active.
  KESTRO_TRY_STATUS(transaction.commit());
  // The count is judged only after the commit, so the clearing stands. With "a" active and "x"
  // unknown, "a" ends inactive and the caller still gets the error.
  if (changed == 0) return fail(overlay_not_found_text(id));
  return json::Value(true);
}

constexpr std::string_view kDeleteOverlay = "DELETE FROM overlays WHERE id = ?1";

Result<json::Value> overlay_delete(const db::DbPool& pool, std::string_view id) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  // The row count is ignored, so repeating a delete succeeds. Deleting the active persona promotes
  // no other, and the active reads then find nothing.
  KESTRO_TRY_STATUS(connection->execute(kDeleteOverlay, id));
  return json::Value(true);
}

// Stops at the first registration that fails and returns its error, so the commands after it are
// not added. Argument names are camel case (`systemPrompt`), while the listed records use the
// column names (`system_prompt`).
Status register_overlay_commands(shell::CommandRegistry& registry) {
  using shell::CommandCall;
  using shell::Reply;
  KESTRO_TRY_STATUS(registry.add(
      "overlay_create",
      [](const CommandCall& c) -> Reply {
        return overlay_create(c.state<db::DbPool>(), OverlayDraft{.id = c.optional_text("id"),
                                                                  .name = c.text("name"),
                                                                  .system_prompt = c.text("systemPrompt"),
                                                                  .temperature = c.optional_number("temperature"),
                                                                  .allowed_tools = c.optional_text("allowedTools"),
                                                                  .rag_weight_bias = c.optional_text("ragWeightBias")});
      },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "overlay_update",
      [](const CommandCall& c) -> Reply {
        return overlay_update(c.state<db::DbPool>(), c.text("id"), c.text("systemPrompt"));
      },
      needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "overlay_list", [](const CommandCall& c) -> Reply { return overlay_list(c.state<db::DbPool>()); }, needs_pool()));
  KESTRO_TRY_STATUS(registry.add(
      "overlay_activate",
      [](const CommandCall& c) -> Reply { return overlay_activate(c.state<db::DbPool>(), c.text("id")); },
      needs_pool()));
  return registry.add(
      "overlay_delete",
      [](const CommandCall& c) -> Reply { return overlay_delete(c.state<db::DbPool>(), c.text("id")); }, needs_pool());
}

}  // namespace kestro::overlays
