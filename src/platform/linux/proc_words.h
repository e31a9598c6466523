// The words of a line of a proc file system table: the runs between blanks
// (spaces and tabs). Shared by the readers of those tables.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace kestro::platform {

inline std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

}  // namespace kestro::platform
