// The persona commands: create (or replace), edit the prompt, list, activate
// and delete rows of the `overlays` table. At most one persona is active;
// activation clears every flag and sets one in a single transaction, so two
// activations at the same moment still leave exactly one active.
//
// Blocking: every function runs on a pooled connection (the commands run on
// the blocking pool). A database failure gives the SQL layer's own message;
// the other failures are the fixed texts below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::overlays {

inline constexpr std::string_view kAllowedToolsInvalid = "allowed_tools must be a JSON array of tool ID strings.";
inline constexpr std::string_view kWeightBiasInvalid =
    "rag_weight_bias must be a JSON object mapping extensions to weights.";
inline constexpr std::string_view kNameAndPromptRequired = "Name and system prompt are required.";
// "NOT_FOUND: Overlay '<id>' does not exist."
std::string overlay_not_found_text(std::string_view id);

// What overlay_create receives; absent optionals are stored as NULL.
struct OverlayDraft {
  std::optional<std::string> id;
  std::string name;
  std::string system_prompt;
  std::optional<double> temperature;
  // JSON texts as the caller wrote them: an array of tool id strings, an
  // object of extension weights. Checked, then stored byte for byte.
  std::optional<std::string> allowed_tools;
  std::optional<std::string> rag_weight_bias;
};

// A random version-4 UUID, 36 lower-case characters.
std::string new_overlay_id();

// Checks the draft (allowed tools, weight bias, then a name and prompt that
// are not blank), then inserts the row or replaces every field of an existing
// one but its active flag and creation time. Answers the id.
Result<json::Value> overlay_create(const db::DbPool& pool, const OverlayDraft& draft);
// Replaces the prompt alone (unchecked); NOT_FOUND when no row has the id.
Result<json::Value> overlay_update(const db::DbPool& pool, std::string_view id, std::string_view system_prompt);
// Every persona in creation order.
Result<json::Value> overlay_list(const db::DbPool& pool);
// Makes `id` the one active persona; for an id without a row, NOT_FOUND and
// none is active afterwards.
Result<json::Value> overlay_activate(const db::DbPool& pool, std::string_view id);
// True whether or not a row matched.
Result<json::Value> overlay_delete(const db::DbPool& pool, std::string_view id);

// The active persona as the question path uses it: its prompt when the row
// holds text and its temperature when the row holds a number (each absent
// otherwise). Nothing when no persona is active or the read fails.
struct ActivePersona {
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
};
std::optional<ActivePersona> active_persona(const db::DbPool& pool);

// The tools the active persona permits, when its `allowed_tools` holds a JSON
// array of texts (an empty array permits none). Nothing, meaning no
// restriction, when no persona is active, the column is NULL or holds other
// JSON, or the read fails.
std::optional<std::vector<std::string>> active_allowed_tools(const db::DbPool& pool);

Status register_overlay_commands(shell::CommandRegistry& registry);

}  // namespace kestro::overlays
