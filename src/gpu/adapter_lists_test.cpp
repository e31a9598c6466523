/*
 * Checks the adapter list helpers: which adapters count as hardware, how the resulting pointers
 * become owned copies, and which adapters match a cleaned device name. The filters return pointers
 * into the vector they were given, so that vector has to outlive the results.
 */
#include "gpu/adapter_lists.h"

#include <gtest/gtest.h>

namespace kestro::gpu {
namespace {

std::vector<std::string> names(const std::vector<const GpuAdapter*>& refs) {
  std::vector<std::string> out;
  for (const GpuAdapter* a : refs) out.push_back(a->name);
  return out;
}

TEST(AdapterLists, HardwareAdaptersAndTheirCopies) {
  // The render driver has to go although its software flag is false, and llvmpipe has to go
  // although it shares the first card's vendor id.
  const std::vector<GpuAdapter> adapters = {
      {"NVIDIA GeForce RTX 4070", 0x10DE, 12282, false},
      {"Microsoft Basic Render Driver", kSoftwareRendererVendor, 0, false},
      {"llvmpipe", 0x10DE, 8192, true},
      {"AMD Radeon(TM) Graphics", 0x1002, 512, false},
  };
  const auto hardware = collect_hardware_adapters(adapters);
  EXPECT_EQ(names(hardware), (std::vector<std::string>{"NVIDIA GeForce RTX 4070", "AMD Radeon(TM) Graphics"}));
  EXPECT_EQ(hardware.front(), &adapters.front());  // refers into the list, no copy
  EXPECT_EQ(clone_gpu_adapters(hardware), (std::vector<GpuAdapter>{adapters[0], adapters[3]}));
  EXPECT_TRUE(collect_hardware_adapters({}).empty());
}

TEST(AdapterLists, AdaptersCarryingADeviceName) {
  const std::vector<GpuAdapter> adapters = {
      {"NVIDIA GeForce(R) RTX  3060", 0x10DE, 12288, false},
      {"Intel(R) UHD Graphics 770", 0x8086, 128, false},
      {"nvidia geforce rtx 3060", 0x10DE, 6144, false},
  };
  // Entries 0 and 2 differ in case, mark and blanks but clean to the same text.
  const auto named = collect_adapters_named(adapters, clean_gpu_name("NVIDIA GeForce RTX 3060"));
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], &adapters[0]);
  EXPECT_EQ(named[1], &adapters[2]);
  // The caller cleans the name: an uncleaned one matches nothing.
  EXPECT_TRUE(collect_adapters_named(adapters, "NVIDIA GeForce RTX 3060").empty());
}

}  // namespace
}  // namespace kestro::gpu
