// One running copy per user: a lock file in the per-user runtime folder,
// held for the life of the process that serves commands, and the Unix-domain
// socket beside it through which other copies reach that process.
//
// The lock is an advisory whole-file lock on an open file description, so it
// is released when the holder exits in any way, and two holders conflict
// even inside one process.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"

namespace kestro::shell {

inline constexpr const char* kLockFileName = "kestro_desktop.lock";
inline constexpr const char* kSocketFileName = "kestro_desktop.sock";

class InstanceLock {
 public:
  // Takes the lock in `dir`. Null when another holder has it; an error when
  // the lock file cannot be opened.
  static Result<std::unique_ptr<InstanceLock>> try_acquire(const std::filesystem::path& dir);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kestro::shell
