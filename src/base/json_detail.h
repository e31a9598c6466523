// Pieces shared by the JSON reader and writer; not for use outside them.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestro::json::detail {

}  // namespace kestro::json::detail
