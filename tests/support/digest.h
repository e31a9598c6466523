// Digests for tests that pin downloaded files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::testing {

// The SHA-256 of `data` as lower-case hexadecimal text.
std::string sha256_hex(std::string_view data);

// The BLAKE3 digest of the file as the reference tool b3sum gives it (a
// failed run fails the current test).
std::string b3sum(const std::filesystem::path& file);

}  // namespace kestro::testing
