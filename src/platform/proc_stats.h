// The kernel's processor and memory figures, read from the proc file system
// (/proc/stat and /proc/meminfo) under a root that tests replace with a
// folder of their own. Blocking file reads; any thread that may block.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace kestro::platform {

// Physical memory in bytes.
struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  friend bool operator==(const MemoryFigures&, const MemoryFigures&) = default;
};

// Time all processors together have spent since boot, in clock ticks: all
// of it, and the idle part (idle and waiting for input/output).
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

class ProcReader {
 public:
  explicit ProcReader(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

  // MemTotal and MemAvailable of meminfo.
  Result<MemoryFigures> memory() const;
  // The summary "cpu" line of stat.
  Result<CpuTimes> cpu_times() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace kestro::platform
