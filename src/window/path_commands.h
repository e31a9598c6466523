// The path plugin's text operations: POSIX paths handled as text only, never
// looked up on disk.
//
//   normalize   "." and empty components dropped, ".." takes back the
//               component before it (above the root it is dropped; a
//               relative path keeps its leading ".."), no trailing "/";
//               the empty path is "."
//   join        the parts joined with "/" (an absolute part starts over),
//               then normalized
//   resolve     join onto the working folder
//   dirname     the path without its last component ("" for a single
//               relative component); the root has none
//   basename    the last component, without `ext` when it ends with it;
//               none for the root or a path ending in ".."
//   extname     the text after the last "." of the last component, when
//               the dot is not its first character
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::plugins {

std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& parts);
Result<std::string> dirname_of(std::string_view path);
Result<std::string> basename_of(std::string_view path, std::optional<std::string_view> ext);
Result<std::string> extname_of(std::string_view path);
bool is_absolute_path(std::string_view path);

}  // namespace kestro::plugins
