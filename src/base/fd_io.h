// Small helpers over POSIX file descriptors.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kestro {

// Writes all of `data`, retrying short writes and interrupted calls. On
// failure returns false with errno set by the failing write.
bool write_all(int fd, std::string_view data);

// Creates `dir` and every missing parent with mode 0700, whatever the umask.
// Folders that already exist keep their mode.
Status create_private_directories(const std::filesystem::path& dir);

// Copies the file `from` over `to` (created or truncated) and flushes it to
// disk. `to` gets mode 0600 whatever the umask or its earlier mode, and is
// never reached through a symbolic link.
Status copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestro
