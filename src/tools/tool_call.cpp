/*
 * Pulls tool calls out of a model's reply by scanning for fenced blocks and reading their trimmed
 * bodies as JSON, and turns the tool table into a JSON list for display.
 */
#include "tools/tool_call.h"

#include "text/unicode.h"

namespace kestro::tools {

Result<ToolCall> deserialize_tool_call(std::string_view text) { return json::read<ToolCall>(text); }

std::vector<ToolCall> parse_tool_calls(std::string_view reply) {
  std::vector<ToolCall> calls;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = reply.find(kToolBlockOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t body_start = open + kToolBlockOpen.size();
    // The search starts after the opening mark, so the mark's own accents cannot close the block.
    // The first later run ends it, even one inside a JSON string.
    const std::size_t close = reply.find(kToolBlockClose, body_start);
    if (close == std::string_view::npos) break;
    const std::string_view body = text::trim_white_space(reply.substr(body_start, close - body_start));
    if (auto call = deserialize_tool_call(body)) calls.push_back(std::move(*call));
    // Scanning goes on after the closing mark whether or not the body was readable. For a reply
    // starting with ```tool ["a",1]``` the body starts at 7, the close is at 15 and the next
    // search begins at 18.
    pos = close + kToolBlockClose.size();
  }
  return calls;
}

json::Array collect_tool_specs(const ToolSpecTable& table) {
  json::Array out;
  out.reserve(table.size());
  for (const auto& [id, tool] : table) {
    json::Object entry;
    entry["id"] = tool.id;
    entry["description"] = tool.description;
    entry["sensitive"] = tool.sensitive;
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace kestro::tools
