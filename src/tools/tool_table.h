// The fixed table of tools a chat model or an agent may call: each tool's id,
// description, required arguments, the byte limit on its text arguments and
// whether it needs the user's consent. Plain values, built anew at each call;
// any thread may call it.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestro::tools {

// One row of the tool table.
struct ToolSpec {
  std::string id;
  std::string description;
  std::vector<std::string> required_args;
  // Longest text value of an argument in bytes; 0 means no limit.
  std::size_t max_arg_len = 0;
  // A sensitive tool needs the user's consent before it runs.
  bool sensitive = false;
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

using ToolSpecTable = std::unordered_map<std::string, ToolSpec>;

// The eight tools by id. Iteration order is unspecified.
ToolSpecTable tool_specs();

}  // namespace kestro::tools
