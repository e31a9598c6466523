// The adapter-list transforms the graphics summary and the device filters
// apply: which adapters are hardware, copies of chosen ones, and the adapters
// that carry a device's name. The results refer into the list they were
// given, which must outlive them. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu.h"

namespace kestro::gpu {

// The vendor number of Windows' basic render driver (a software renderer);
// kept so adapter lists from any source are filtered alike.
inline constexpr std::uint32_t kSoftwareRendererVendor = 0x1414;

// The adapters that are neither flagged software nor the software renderer's
// vendor, in list order.
std::vector<const GpuAdapter*> collect_hardware_adapters(std::span<const GpuAdapter> adapters);

// Full copies of the referenced adapters, in order.
std::vector<GpuAdapter> clone_gpu_adapters(std::span<const GpuAdapter* const> adapters);

// The adapters whose cleaned name (clean_gpu_name) equals `cleaned_name`,
// which the caller cleaned the same way; in list order.
std::vector<const GpuAdapter*> collect_adapters_named(std::span<const GpuAdapter> adapters, std::string cleaned_name);

}  // namespace kestro::gpu
