/*
 * Steps through the code in fixed byte strides and checks each slice for UTF-8 by itself, so a
 * character cut by a boundary blanks the groups on both sides.
 */
#include "text/code_groups.h"

#include "text/utf8_text.h"

namespace kestro::text {

std::vector<std::string_view> split_code_groups(std::string_view code, std::size_t group_size) {
  std::vector<std::string_view> groups;
  if (group_size == 0) return groups;
  // Rounds up: 10 bytes in groups of 4 reserve 3 places.
  groups.reserve((code.size() + group_size - 1) / group_size);
  for (std::size_t start = 0; start < code.size(); start += group_size) {
    const std::string_view group = code.substr(start, group_size);
    groups.push_back(is_valid_utf8(group) ? group : std::string_view());
  }
  return groups;
}

}  // namespace kestro::text
