/*
 * Filters and copies adapter lists in their given order, the filters returning pointers into the
 * caller's list.
 */
#include "gpu/adapter_lists.h"

namespace kestro::gpu {

std::vector<const GpuAdapter*> collect_hardware_adapters(std::span<const GpuAdapter> adapters) {
  std::vector<const GpuAdapter*> out;
  for (const GpuAdapter& a : adapters) {
    // The loop variable must stay a reference, or the stored address would be that of a temporary
    // copy.
    if (!a.software && a.vendor_id != kSoftwareRendererVendor) out.push_back(&a);
  }
  return out;
}

std::vector<GpuAdapter> clone_gpu_adapters(std::span<const GpuAdapter* const> adapters) {
  std::vector<GpuAdapter> out;
  out.reserve(adapters.size());
  // Each pointer is dereferenced unchecked, so the list must hold no null.
  for (const GpuAdapter* a : adapters) out.push_back(*a);
  return out;
}

std::vector<const GpuAdapter*> collect_adapters_named(std::span<const GpuAdapter> adapters, std::string cleaned_name) {
  std::vector<const GpuAdapter*> out;
  for (const GpuAdapter& a : adapters) {
    if (clean_gpu_name(a.name) == cleaned_name) out.push_back(&a);
  }
  return out;
}

}  // namespace kestro::gpu
