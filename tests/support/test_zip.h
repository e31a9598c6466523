// Zip archives written by libarchive for tests, which writes what it is
// told: names that climb out, absolute names and links included.
#pragma once

#include <string>
#include <vector>

namespace kestro::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  enum class Kind { kFile, kFolder, kSymlink } kind = Kind::kFile;
  std::string target{};  // links
};

// The archive's bytes; fails the current test when libarchive refuses.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace kestro::testing
