// Adapter enumeration on Linux: the Vulkan loader's physical-device list when
// a loader and an instance are available, else the DRM devices in sysfs with
// names from the PCI id database.
#include <dlfcn.h>

#include <cstring>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/core.h>
#include <vulkan/vulkan_core.h>

#include "gpu/gpu.h"

namespace kestro::gpu {
namespace {

VulkanDeviceKind kind_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return VulkanDeviceKind::kIntegrated;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return VulkanDeviceKind::kDiscrete;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return VulkanDeviceKind::kVirtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return VulkanDeviceKind::kCpu;
    default:
      return VulkanDeviceKind::kOther;
  }
}

// Gives nullopt when no list can be obtained, which sends enumerate_gpu_adapters to the DRM
// devices; an empty list is an answer and does not. Every return after a successful dlopen closes
// the library again.
std::optional<std::vector<GpuAdapter>> vulkan_adapters() {
  // Loading at run time lets the program start on machines that have no Vulkan loader.
  void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::nullopt;
  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  if (get_proc == nullptr) {
    dlclose(lib);
    return std::nullopt;
  }
  // vkCreateInstance is looked up with a null instance because none exists yet; the functions
  // fetched further down belong to the created instance.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "kestro_desktop";
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (create == nullptr || create(&info, nullptr, &instance) != VK_SUCCESS) {
    dlclose(lib);
    return std::nullopt;
  }
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
  auto props_fn =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get_proc(instance, "vkGetPhysicalDeviceProperties"));
  auto mem_fn = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      get_proc(instance, "vkGetPhysicalDeviceMemoryProperties"));
  std::optional<std::vector<GpuAdapter>> out;
  std::uint32_t count = 0;
  // The first call with a null array asks for the count, the second fills the array. out is set
  // only after the second succeeds, so a failure in either, including VK_INCOMPLETE when the list
  // has grown in between, stays nullopt.
  if (enumerate && props_fn && mem_fn && enumerate(instance, &count, nullptr) == VK_SUCCESS) {
    std::vector<VkPhysicalDevice> devices(count);
    if (enumerate(instance, &count, devices.data()) == VK_SUCCESS) {
      out.emplace();
      // The second call may lower count, so the loop runs to count and not to the size of the
      // vector.
      for (std::uint32_t i = 0; i < count; ++i) {
        VkPhysicalDeviceProperties props{};
        props_fn(devices[i], &props);
        VkPhysicalDeviceMemoryProperties mem{};
        mem_fn(devices[i], &mem);
        VulkanPhysicalDevice device;
        device.name.assign(props.deviceName, strnlen(props.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
        device.vendor_id = props.vendorID;
        device.kind = kind_of(props.deviceType);
        for (std::uint32_t h = 0; h < mem.memoryHeapCount; ++h) {
          device.heaps.push_back(
              {mem.memoryHeaps[h].size, (mem.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0});
        }
        GpuAdapter a = adapter_from_vulkan(device);
        out->push_back(std::move(a));
      }
    }
  }
  // The instance has to go before dlclose, because destroy points into the library. out holds
  // plain copies and needs neither.
  if (destroy) destroy(instance, nullptr);
  dlclose(lib);
  return out;
}

// Reads the first word of a file, so the trailing newline does not matter. In base 16 the 0x
// prefix is accepted: "0x1002" gives 4098.
std::optional<std::uint64_t> read_number(const std::filesystem::path& path, int base) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  // stoull throws when there are no digits or the number is too large; both count as an absent
  // value, as do characters left over after the number.
  try {
    std::size_t used = 0;
    unsigned long long v = std::stoull(text, &used, base);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Looks up "vendor device" names in pci.ids: vendor lines start in column 0
// with four hex digits, device lines with one tab.
std::string pci_name(const std::filesystem::path& pci_ids, std::uint32_t vendor, std::uint32_t device) {
  std::ifstream in(pci_ids);
  std::string line;
  // Padded to four lower-case digits because the lines are compared as text: vendor 0x2 is
  // searched as 0002.
  const std::string vhex = fmt::format("{:04x}", vendor);
  const std::string dhex = fmt::format("{:04x}", device);
  bool in_vendor = false;
  std::string vendor_name;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // The next vendor line ends the section. Device ids have a meaning only under their own
      // vendor, so searching on could return another vendor's card.
      if (in_vendor) break;
      // Four digits and two blanks precede the name, which therefore starts at column 6.
      if (line.compare(0, 4, vhex) == 0 && line.size() > 6) {
        in_vendor = true;
        vendor_name = line.substr(6);
      }
      continue;
    }
    // Here a tab, four digits and two blanks precede the name at column 7. A second tab marks a
    // subsystem line, which is passed over.
    if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, dhex) == 0) {
      return vendor_name + " " + line.substr(7);
    }
  }
  // A known vendor with an unlisted device still gives a readable name, such as "Intel Corporation
  // device 9a49"; otherwise both ids are shown.
  if (!vendor_name.empty()) return vendor_name + fmt::format(" device {:04x}", device);
  return fmt::format("PCI device {:04x}:{:04x}", vendor, device);
}

std::vector<GpuAdapter> drm_adapters(const std::filesystem::path& drm, const std::filesystem::path& pci_ids) {
  // Directory order is unspecified, so the number is the key: card2 comes before card10, which
  // sorting by text would reverse.
  std::map<unsigned long, GpuAdapter> by_card;  // in card number order
  std::error_code ec;
  // A folder that cannot be opened gives an end iterator through ec, so the result is an empty
  // list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(drm, ec)) {
    const std::string name = entry.path().filename().string();
    // Only whole cards ("card0"), not their connectors ("card0-HDMI-A-1").
    if (name.rfind("card", 0) != 0 || name.size() == 4 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    const auto dev = entry.path() / "device";
    auto vendor = read_number(dev / "vendor", 16);
    auto device = read_number(dev / "device", 16);
    if (!vendor || !device) continue;
    GpuAdapter a;
    a.vendor_id = static_cast<std::uint32_t>(*vendor);
    a.name = pci_name(pci_ids, a.vendor_id, static_cast<std::uint32_t>(*device));
    // The file holds bytes: 17163091968 >> 20 is 16368. Without it the adapter keeps 0 dedicated
    // MB and does not count as usable.
    if (auto vram = read_number(dev / "mem_info_vram_total", 10)) a.dedicated_mb = *vram >> 20;
    by_card.emplace(std::stoul(name.substr(4)), std::move(a));
  }
  std::vector<GpuAdapter> out;
  for (auto& [key, adapter] : by_card) out.push_back(std::move(adapter));
  return out;
}

}  // namespace

GpuAdapter adapter_from_vulkan(const VulkanPhysicalDevice& device) {
  GpuAdapter a;
  a.name = device.name;
  a.vendor_id = device.vendor_id;
  a.software = device.kind == VulkanDeviceKind::kCpu;
  if (device.kind == VulkanDeviceKind::kDiscrete) {
    std::uint64_t local = 0;
    for (const VulkanHeap& heap : device.heaps) {
      if (heap.device_local) local += heap.bytes;
    }
    // The heaps are added in bytes and shifted once, so fractions of a MiB in single heaps are not
    // lost: 4 GiB and 256 MiB give 4352.
    a.dedicated_mb = local >> 20;
  }
  return a;
}

ProbeSources default_probe_sources() {
  ProbeSources s;
  s.vulkan = vulkan_adapters;
  return s;
}

std::vector<GpuAdapter> enumerate_gpu_adapters(const ProbeSources& sources) {
  if (sources.vulkan) {
    // The test is on the optional and not on its contents, so an empty Vulkan list also keeps the
    // DRM devices from being read.
    if (auto list = sources.vulkan()) return *list;
  }
  return drm_adapters(sources.sysfs_drm, sources.pci_ids);
}

}  // namespace kestro::gpu
