// Digests for tests that pin downloaded files.
#pragma once

#include <string>
#include <string_view>

namespace kestro::testing {

// The SHA-256 of `data` as lower-case hexadecimal text.
std::string sha256_hex(std::string_view data);

}  // namespace kestro::testing
