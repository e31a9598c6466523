// The program's version, as the build states it (the project version in the
// top CMakeLists.txt).
#pragma once

#include <string_view>

#ifndef KESTRO_VERSION
#error "KESTRO_VERSION comes from the build (kestro_base)"
#endif

namespace kestro {

inline constexpr std::string_view kAppVersion = KESTRO_VERSION;

}  // namespace kestro
