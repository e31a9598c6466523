// A persona (overlay): a named system prompt with an optional sampling
// temperature, the tools it permits and retrieval weights by file extension,
// as the `overlays` table stores it and the persona list hands it out. Pure
// values and functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/sqlite.h"

namespace kestro::overlays {

struct Overlay {
  std::string id;
  std::string name;
  std::string system_prompt;
  bool is_active = false;
  std::optional<double> temperature;
  // The stored JSON texts, carried as texts: the persona commands checked
  // them when they were written, and nothing here rewrites them.
  std::optional<std::string> allowed_tools;
  std::optional<std::string> rag_weight_bias;
  friend bool operator==(const Overlay&, const Overlay&) = default;
};

constexpr auto json_fields(json::Tag<Overlay>) {
  return json::record<Overlay>(
      "Overlay", json::field("id", &Overlay::id), json::field("name", &Overlay::name),
      json::field("system_prompt", &Overlay::system_prompt), json::field("is_active", &Overlay::is_active),
      json::field("temperature", &Overlay::temperature), json::field("allowed_tools", &Overlay::allowed_tools),
      json::field("rag_weight_bias", &Overlay::rag_weight_bias));
}

// Rows of the persona list (columns id, name, system_prompt, is_active,
// temperature, allowed_tools, rag_weight_bias). The first four are strict: an
// unreadable one fails the whole list (a NULL is not unreadable and reads as
// "" or false). The last three are absent when NULL or unreadable.
Result<std::vector<Overlay>> overlay_from_row(const std::vector<db::Row>& rows);

}  // namespace kestro::overlays
