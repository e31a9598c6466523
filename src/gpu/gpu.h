// Graphics adapters, the accelerator profile and the small rules the
// llama-server launch applies to them, plus the machine's memory figure.
//
// Everything here is synchronous and never fails: an unavailable facility
// (no Vulkan loader, no DRM devices, unreadable files) reduces to empty or
// absent values. The one-time probes (gpu_summary, cached_total_ram_mb) are
// safe to call from any thread; concurrent first callers wait for one run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::gpu {

inline constexpr std::string_view kLogTarget = "kestro_desktop::gpu";
inline constexpr std::string_view kOverrideVar = "KESTRO_VRAM_MB_OVERRIDE";
// The llama-server graphics backend library looked for in the "gpu" folder
// beside the program.
inline constexpr std::string_view kVulkanBackendLibrary = "libggml-vulkan.so";

struct GpuAdapter {
  std::string name;
  std::uint32_t vendor_id = 0;
  std::uint64_t dedicated_mb = 0;
  bool software = false;
  friend bool operator==(const GpuAdapter&, const GpuAdapter&) = default;
};

struct GpuSummary {
  std::vector<GpuAdapter> adapters;  // real adapters, in enumeration order
  std::optional<std::string> largest_name;
  std::uint64_t usable_count = 0;
  std::uint64_t largest_mb = 0;
};

enum class GpuTier { kNone = 0, kMid = 1, kHigh = 2 };
std::string_view gpu_tier_name(GpuTier tier);  // "None", "Mid", "High"

struct AccelProfile {
  GpuTier gpu_tier = GpuTier::kNone;
  std::uint64_t vram_mb = 0;
  std::uint64_t gpu_count = 0;
  std::optional<std::string> gpu_name;
  std::optional<std::string> gpu_backend;
  bool flash_attention = false;
  bool speculative_decode = false;
  std::string quant_level;
  // Not part of the JSON form.
  std::vector<GpuAdapter> adapters;
  std::optional<std::filesystem::path> vulkan_dll_path;
};

struct VulkanDevice {
  std::string id;
  std::string name;
  std::uint64_t mib = 0;
  friend bool operator==(const VulkanDevice&, const VulkanDevice&) = default;
};

struct DevicePlacement {
  std::string reason;
  std::optional<std::string> device;
  bool split_none = false;
};

// Set once llama-server failed to come up on the graphics backend; never cleared.
std::atomic<bool>& cpu_fallback_active();

std::uint64_t total_ram_mb();
std::uint64_t cached_total_ram_mb();

// Where the adapter list comes from. The defaults read the machine; tests
// point them at fixtures.
// One Vulkan physical device as the probe reads it.
enum class VulkanDeviceKind { kOther, kIntegrated, kDiscrete, kVirtual, kCpu };
struct VulkanHeap {
  std::uint64_t bytes = 0;
  bool device_local = false;
};
struct VulkanPhysicalDevice {
  std::string name;
  std::uint32_t vendor_id = 0;
  VulkanDeviceKind kind = VulkanDeviceKind::kOther;
  std::vector<VulkanHeap> heaps;
};
// The adapter a Vulkan device stands for. Only a discrete adapter has
// dedicated memory (its device-local heaps); on an integrated one those heaps
// are the machine's shared memory, so it has 0 dedicated MiB.
GpuAdapter adapter_from_vulkan(const VulkanPhysicalDevice& device);

struct ProbeSources {
  // Vulkan physical devices; nullopt when no Vulkan loader or instance is
  // available (then the DRM devices are read).
  std::function<std::optional<std::vector<GpuAdapter>>()> vulkan;
  std::filesystem::path sysfs_drm = "/sys/class/drm";
  std::filesystem::path pci_ids = "/usr/share/misc/pci.ids";
};
ProbeSources default_probe_sources();

// The graphics adapters in enumeration order.
std::vector<GpuAdapter> enumerate_gpu_adapters(const ProbeSources& sources);
GpuSummary summarize_gpu_adapters(const std::vector<GpuAdapter>& adapters);
// Computed once per process from the machine's adapters, then shared.
const GpuSummary& gpu_summary();

std::string clean_gpu_name(std::string_view text);

// Where detect_accel_profile looks for the backend library, and what it
// reads; the defaults are the running program's. Tests replace them.
struct ProfileInputs {
  std::function<const GpuSummary&()> summary = gpu_summary;
  std::optional<std::filesystem::path> program_dir;  // default: the executable's folder
  const std::atomic<bool>* fallback = nullptr;       // default: cpu_fallback_active()
};
AccelProfile detect_accel_profile();
AccelProfile detect_accel_profile(const ProfileInputs& inputs);

// Parses an override value: optional white space (Unicode's), optional "+",
// ASCII digits.
std::optional<std::uint64_t> parse_vram_override(std::string_view text);

// The profile's JSON object with its eight keys in order.
std::string accel_profile_json(const AccelProfile& profile);

std::vector<VulkanDevice> parse_vulkan_devices(std::string_view text);
DevicePlacement choose_device_placement(const AccelProfile& profile,
                                        const std::optional<std::vector<VulkanDevice>>& devices);
std::vector<std::string> build_llama_server_args(std::string_view model, std::uint16_t port, std::uint32_t ctx,
                                                 const DevicePlacement& placement);
bool is_notable_llama_line(std::string_view line);

}  // namespace kestro::gpu
