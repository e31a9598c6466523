// The start-up readiness check: one look, once per start, at the free disk
// space for the active chat model, the graphics tier and whether the local
// model server answers. When something is short the window hears
// "hardware-warning" and the log gets one warning; otherwise nothing happens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "gpu/gpu.h"
#include "shell/app_handle.h"

namespace kestro::system {

inline constexpr std::string_view kHardwareWarningEvent = "hardware-warning";

// One mounted file system as the mount table lists it.
struct MountEntry {
  std::string device;       // "/dev/sda1", "tmpfs", ...
  std::string mount_point;  // octal escapes of the table decoded
};

// What the readiness check reads of a mounted file system.
struct FileSystemSpace {
  std::uint64_t device_id = 0;    // st_dev of its mount point
  std::uint64_t free_blocks = 0;  // all free blocks, not only the user's
  std::uint64_t block_size = 0;
};

// Where the disks come from; the defaults read the machine.
struct DiskSources {
  // The mount table's text (/proc/self/mounts).
  std::function<std::optional<std::string>()> mount_table;
  // Whether the path names a block device.
  std::function<bool(const std::string& device)> is_block_device;
  std::function<std::optional<FileSystemSpace>(const std::string& mount_point)> space;
};
DiskSources machine_disks();

std::vector<MountEntry> parse_mount_table(std::string_view text);

// The free bytes of every mounted file system backed by a block device,
// each device counted once.
std::uint64_t free_bytes_of_all_disks(const DiskSources& disks);

struct ReadinessFacts {
  bool bootstrap_model_ready = false;
  bool disk_space_ok = false;
  std::uint64_t free_bytes = 0;
  std::string gpu_tier;
  bool under_spec = false;
  std::uint64_t vram_mb = 0;
};
// The event's payload: the six keys in byte order.
json::Value hardware_warning_payload(const ReadinessFacts& facts);

// What the check reads; the defaults are the machine's and the program's.
struct ReadinessInputs {
  DiskSources disks = machine_disks();
  std::function<gpu::AccelProfile()> profile = [] { return gpu::detect_accel_profile(); };
};

// The whole check on the calling thread (it blocks: run it on the blocking
// pool). Returns the facts it found and whether it warned.
struct ReadinessOutcome {
  ReadinessFacts facts;
  bool warned = false;
};
ReadinessOutcome run_readiness_check(const shell::AppHandle& app, const ReadinessInputs& inputs = {});

// The start-up task: the check on the runtime's blocking pool, not awaited.
void check_startup_readiness(const shell::AppHandle& app);

// The prompt-context budget for a graphics tier: 6692 tokens with a usable
// adapter ("Mid" or "High"), 2596 without.
std::uint64_t context_token_budget(gpu::GpuTier tier);

}  // namespace kestro::system
