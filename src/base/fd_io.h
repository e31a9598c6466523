// Small helpers over POSIX file descriptors.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace kestro {

// Writes all of `data`, retrying short writes and interrupted calls. On
// failure returns false with errno set by the failing write.
bool write_all(int fd, std::string_view data);

// Creates `dir` and every missing parent with mode 0700, whatever the umask.
// Folders that already exist keep their mode.
Status create_private_directories(const std::filesystem::path& dir);

// Looks at a finished copy before it is renamed into place; an error keeps
// the copy out.
using CopyCheck = std::function<Status(const std::filesystem::path& copy)>;

// Copies the file `from` into a new 0600 file in the folder of `to`, flushes
// it, lets `check` (when set) look at the copy, and only then renames it over
// `to`. A failed or short copy (a full disk) or a refused one leaves `to` as
// it was and no temporary file behind; the file at `to` is never written in
// place, so a reader sees the old content or the whole new one.
Status copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to,
                         const CopyCheck& check = {});

// Writes `content` to a new 0600 file in the folder of `file` and renames it
// over `file`, so a reader sees the old content or the whole new one, and
// the file is never readable by others on the way. A failure leaves `file`
// as it was and no temporary file behind.
Status replace_file_private(const std::filesystem::path& file, std::string_view content);

// The whole file, opened without following a symbolic link in its last
// component; fails beyond `limit` bytes.
Result<std::string> read_file_no_follow(const std::filesystem::path& file, std::size_t limit);

}  // namespace kestro
