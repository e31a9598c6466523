// The indexing runs' walk over a folder: every entry down to a depth limit,
// depth first, each directory before its contents, in the order the system
// lists each directory (no sorting), hidden entries included. Links are
// listed but never followed into directories; a directory that cannot be
// opened or read (no access, vanished) is passed over without a word.
//
// Blocks while it reads directories: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestro::vault {

struct WalkEntry {
  // The folder text as given, "/" (unless it already ends with one), and
  // the entry's path below the folder, byte for byte as the system lists it.
  std::string path;
  // 1 for the folder's own entries.
  std::size_t depth = 0;
};

// Calls `visit` for each entry of depth 1 to `max_depth` below `folder`,
// until it answers false.
void walk_folder(std::string_view folder, std::size_t max_depth, const std::function<bool(const WalkEntry&)>& visit);

}  // namespace kestro::vault
