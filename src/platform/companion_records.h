// Records of the companion processes this program started, kept as files in
// a private folder (the per-user runtime folder's "companions"), so that a
// later run can stop a companion that a crashed earlier run left behind —
// and only that one.
//
// One file per process, named "<image>.<pid>", holding one JSON line:
//   {"boot_id":…,"executable":…,"image":…,"pid":…,"start_ticks":…}
// boot_id is the kernel's boot id, start_ticks the process's start time in
// clock ticks since boot (/proc/<pid>/stat), executable the target of
// /proc/<pid>/exe when it was started. A recorded process "still matches"
// while a process with that id runs under the same boot with the same start
// time and executable: a reused process id never matches, so nobody else's
// process is ever touched.
//
// Blocking (files and /proc); any thread. Failures to write or remove a
// record are reported to the caller, never fatal to the companion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::platform {

inline constexpr std::string_view kCompanionRecordsFolder = "companions";

struct CompanionRecord {
  std::string image;
  int pid = 0;
  std::uint64_t start_ticks = 0;
  std::string executable;
  std::string boot_id;
  friend bool operator==(const CompanionRecord&, const CompanionRecord&) = default;
};

// What /proc says of a running process now; nothing when it has ended, is a
// zombie, or cannot be read (another user's process).
std::optional<CompanionRecord> describe_process(int pid, std::string_view image);

class CompanionRecords {
 public:
  explicit CompanionRecords(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // Records the running process `pid` as a companion `image`.
  Status add(std::string_view image, int pid) const;
  // Drops the record of `pid` (of any image); nothing when there is none.
  void drop(std::string_view image, int pid) const;
  // The readable records of `image` (every image when empty).
  std::vector<CompanionRecord> list(std::string_view image = {}) const;
  // Ends at once (SIGKILL) every recorded process of `image` that still
  // matches its record and drops every record of `image`: the ended ones
  // and those that no longer match. Returns the ids signalled. With `wait`,
  // waits (briefly) until each signalled process is gone.
  std::vector<int> stop_matching(std::string_view image, bool wait) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kestro::platform
