// The generated extraction fixtures, for this module's tests.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace kestro::extractor {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KESTRO_EXTRACTION_FIXTURES) / name;
}

inline std::string fixture_bytes(const std::string& name) { return testing::read_file(fixture(name)); }

}  // namespace kestro::extractor
