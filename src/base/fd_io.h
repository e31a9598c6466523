// Small helpers over POSIX file descriptors.
#pragma once

#include <string_view>

namespace kestro {

// Writes all of `data`, retrying short writes and interrupted calls. On
// failure returns false with errno set by the failing write.
bool write_all(int fd, std::string_view data);

}  // namespace kestro
