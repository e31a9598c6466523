// The check of a model's tool call against the tool table, the result of one
// call and the chat message that hands a result back to the model. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "tools/tool_call.h"

namespace kestro::tools {

// An accepted call: the call itself with its table row.
struct ValidatedToolCall {
  std::string id;
  json::Value args;
  std::string description;
  std::vector<std::string> required_args;
  std::size_t max_arg_len = 0;
  bool sensitive = false;
  friend bool operator==(const ValidatedToolCall&, const ValidatedToolCall&) = default;
};

// The call with its table row, or the first refusal: an unknown id, then the
// required arguments in table order (a null member counts as present), then
// every string member in ascending byte order of the names, measured in
// bytes against the row's limit (0: none).
Result<ValidatedToolCall> validate_tool_call(const ToolCall& call);

// The outcome of one call; `ok` false for a refused or failed call.
struct ToolResult {
  std::string tool;
  std::string output;
  bool ok = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A failed result. A successful one is built by the code that ran the tool.
ToolResult new_tool_result(std::string tool, std::string output);

// {"role": "tool", "content": "TOOL_RESULT[id]:\n" + output} when ok,
// otherwise "TOOL_ERROR[id]: " + output as the content.
json::Value tool_result_message(const ToolResult& result);

}  // namespace kestro::tools
