/*
 * Turns a non-blocking file lock into an owned object: closing the descriptor gives the lock up.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestro::shell {

Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  auto path = dir / kLockFileName;
  // A symbolic link in place of the file is refused, and programs started through exec do not
  // inherit the descriptor, which would keep the lock held.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(fmt::format("cannot open the instance lock {}: {}", path.string(),
                            std::error_code(errno, std::generic_category()).message()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return fail(fmt::format("cannot take the instance lock {}: {}", path.string(),
                            std::error_code(err, std::generic_category()).message()));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace kestro::shell
