/*
 * Looks a model's call up in the tool table, checks its arguments against the row found and copies
 * call and row into one value. The checks stop at the first refusal, so their order decides which
 * message the model sees. Results go the other way: a tool name and output become a chat message
 * whose prefix depends on the ok flag.
 */
#include "tools/tool_protocol.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestro::tools {

Result<ValidatedToolCall> validate_tool_call(const ToolCall& call) {
  // The table is a local copy, and row and spec point into it, so whatever is returned has to be
  // copied out of them.
  const ToolSpecTable table = tool_specs();
  const auto row = table.find(call.id);
  if (row == table.end()) return fail(fmt::format("TOOL_UNKNOWN: '{}' is not a registered tool.", call.id));
  const ToolSpec& spec = row->second;
  // Null when the arguments are not a JSON object. Such a call still passes if the tool requires
  // nothing, as with system_health and null.
  const json::Object* args = call.args.if_object();
  for (const auto& name : spec.required_args) {
    if (args == nullptr || !args->contains(name)) {
      return fail(fmt::format("TOOL_SCHEMA_ERR: tool '{}' requires argument '{}'.", call.id, name));
    }
  }
  if (spec.max_arg_len != 0 && args != nullptr) {
    // Members may be held in the order the model wrote them.
    std::vector<const json::Member*> members;
    for (const auto& member : *args) members.push_back(&member);
    // Sorting makes the reported name independent of the order in the call: with "zeta" and
    // "Alpha" both too long, "Alpha" is named, as capitals sort before small letters in byte
    // order.
    std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (const json::Member* member : members) {
      const std::string* text = member->second.if_string();
      // Strings alone are measured; numbers, nested arrays and objects pass at any size.
      if (text != nullptr && text->size() > spec.max_arg_len) {
        return fail(fmt::format("TOOL_ARG_TOO_LONG: arg '{}' for '{}' exceeds {} chars.", member->first, call.id,
                                spec.max_arg_len));
      }
    }
  }
  return ValidatedToolCall{call.id, call.args, spec.description, spec.required_args, spec.max_arg_len, spec.sensitive};
}

ToolResult new_tool_result(std::string tool, std::string output) {
  return ToolResult{std::move(tool), std::move(output), false};
}

json::Value tool_result_message(const ToolResult& result) {
  std::string content = result.ok ? fmt::format("TOOL_RESULT[{}]:\n{}", result.tool, result.output)
                                  : fmt::format("TOOL_ERROR[{}]: {}", result.tool, result.output);
  return json::Object{{"role", "tool"}, {"content", std::move(content)}};
}

}  // namespace kestro::tools
