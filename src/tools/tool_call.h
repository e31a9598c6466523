// The tool calls a chat model writes into its reply, and the tool list the
// user interface shows. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "tools/tool_table.h"

namespace kestro::tools {

// A block opens with this mark and closes at the next run of three grave accents.
inline constexpr std::string_view kToolBlockOpen = "```tool";
inline constexpr std::string_view kToolBlockClose = "```";

struct ToolCall {
  std::string id;    // the tool's identifier in the tool table
  json::Value args;  // kept whole, whatever JSON value the model wrote
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// {"id": ..., "args": ...}, or the array form [id, args].
constexpr auto json_fields(json::Tag<ToolCall>) {
  return json::record<ToolCall>("ToolCall", json::field("id", &ToolCall::id), json::field("args", &ToolCall::args));
}

// One call from the trimmed body of one block: the whole text must be one
// JSON value. Refusals carry the JSON reader's text ("missing field `id`",
// "invalid length 1, expected struct ToolCall with 2 elements", ...).
Result<ToolCall> deserialize_tool_call(std::string_view text);

// The calls of every tool block of a reply, in block order. A block whose
// body does not read is dropped without a message; a block that is opened
// and never closed ends the scan.
std::vector<ToolCall> parse_tool_calls(std::string_view reply);

// One {"description", "id", "sensitive"} object per table entry, in the
// table's own iteration order.
json::Array collect_tool_specs(const ToolSpecTable& table);

}  // namespace kestro::tools
