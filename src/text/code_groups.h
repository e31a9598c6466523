// Cutting a code (a pairing code, a recovery code) into the short groups it
// is shown in. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestro::text {

// Consecutive groups of `group_size` bytes from the start, the last one
// shorter when the length is not a multiple of it. A group that is not
// well-formed UTF-8 on its own is the empty text. The groups are views into
// `code`. `group_size` must not be 0.
std::vector<std::string_view> split_code_groups(std::string_view code, std::size_t group_size);

}  // namespace kestro::text
