/*
 * Exercises the path from raw adapters to llama-server arguments on invented data: summary, tier
 * choice, override parsing, name cleaning, device parsing and placement. profile_for feeds a given
 * summary, a temporary program folder and a private fallback flag into detect_accel_profile, so
 * the machine's own cards play no part. The override variable is still read from the environment,
 * which is why tests that detect a profile set or clear it first. The DRM probe runs against a
 * small fixture tree.
 */
#include "gpu/gpu.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::gpu {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

GpuAdapter card(std::string name, std::uint64_t mb, std::uint32_t vendor = 0x10de, bool software = false) {
  return GpuAdapter{std::move(name), vendor, mb, software};
}

// A program folder with or without the backend library beside it.
struct ProgramDir {
  TempDir dir;
  explicit ProgramDir(bool with_library) {
    // Detection asks only whether a regular file is there, so its contents can be anything.
    if (with_library) testing::write_file(dir / "gpu" / std::string(kVulkanBackendLibrary), "elf");
  }
};

// The inputs refer to locals and to the caller's summary. That holds because detection finishes
// before this function returns, and the profile it gives back owns its values.
AccelProfile profile_for(const GpuSummary& summary, bool with_library, std::atomic<bool>* fallback = nullptr) {
  ProgramDir program(with_library);
  std::atomic<bool> off{false};
  ProfileInputs in;
  in.summary = [&summary]() -> const GpuSummary& { return summary; };
  in.program_dir = program.dir.path();
  // Without a flag from the caller a local false one is used, so the process-wide flag cannot
  // influence the result.
  in.fallback = fallback ? fallback : &off;
  return detect_accel_profile(in);
}

TEST(GpuSummary, KeepsRealAdaptersAndPicksTheLaterOfEqualLargest) {
  // Three adapters remain. The two with 8192 MB are usable and the one with 512 is not, hence a
  // count of 2, and of the equal pair the later one, B, is named.
  auto s = summarize_gpu_adapters({card("Basic Render", 0, 0x1414), card("llvmpipe", 8192, 0x10005, true),
                                   card("A", 8192), card("iGPU", 512, 0x8086), card("B", 8192)});
  ASSERT_EQ(s.adapters.size(), 3u);
  EXPECT_EQ(s.largest_name, "B");
  EXPECT_EQ(s.largest_mb, 8192u);
  EXPECT_EQ(s.usable_count, 2u);

  // The software adapter's 9000 MB must not show up as the largest memory.
  auto none = summarize_gpu_adapters({card("Basic Render", 0, 0x1414), card("soft", 9000, 1, true)});
  EXPECT_TRUE(none.adapters.empty());
  EXPECT_FALSE(none.largest_name);
  EXPECT_EQ(none.largest_mb, 0u);
}

TEST(AccelProfile, TierBoundariesWithTheHeadroomRule) {
  struct Case {
    std::uint64_t mb;
    GpuTier tier;
  };
  // The values sit on both sides of each limit: 4096 - 256 = 3840 starts Mid and 8192 - 256 = 7936
  // starts High.
  for (auto [mb, tier] :
       {Case{3839, GpuTier::kNone}, Case{3840, GpuTier::kMid}, Case{7935, GpuTier::kMid}, Case{7936, GpuTier::kHigh}}) {
    // An override set in the surrounding environment would replace the summary and spoil the case.
    ScopedEnv no_override(std::string(kOverrideVar), std::nullopt);
    GpuSummary s = summarize_gpu_adapters({card("Card", mb)});
    auto p = profile_for(s, true);
    EXPECT_EQ(p.gpu_tier, tier) << mb;
    EXPECT_EQ(p.flash_attention, tier == GpuTier::kHigh);
    EXPECT_EQ(p.quant_level, tier == GpuTier::kNone ? "IQ2_S" : "Q4_K_M");
    EXPECT_EQ(p.gpu_backend.has_value(), tier != GpuTier::kNone);
  }
}

TEST(AccelProfile, LargeCardWithoutBackendLibraryStillDescribesTheCard) {
  ScopedEnv no_override(std::string(kOverrideVar), std::nullopt);
  GpuSummary s = summarize_gpu_adapters({card("NVIDIA GeForce RTX 3060", 12288)});
  // The missing library turns the tier to kNone, but the card's memory, count and name have to
  // stay for display.
  auto p = profile_for(s, false);
  EXPECT_EQ(p.gpu_tier, GpuTier::kNone);
  EXPECT_FALSE(p.gpu_backend);
  EXPECT_EQ(p.quant_level, "IQ2_S");
  EXPECT_EQ(p.vram_mb, 12288u);
  EXPECT_EQ(p.gpu_count, 1u);
  EXPECT_EQ(p.gpu_name, "NVIDIA GeForce RTX 3060");
  EXPECT_FALSE(p.vulkan_dll_path);

  // Here the library is present, so the raised flag alone is what forces the CPU profile.
  std::atomic<bool> fallback{true};
  auto fb = profile_for(s, true, &fallback);
  EXPECT_EQ(fb.gpu_tier, GpuTier::kNone);
  EXPECT_EQ(fb.vram_mb, 12288u);
}

TEST(GpuProbe, OnlyADiscreteAdapterHasDedicatedMemory) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    const char* name;
    VulkanDeviceKind kind;
    std::vector<VulkanHeap> heaps;
    std::uint64_t dedicated_mb;
    GpuTier tier;
  };
  // In the first case the 16 GiB heap is not device-local and does not count. In the second, 4096
  // + 256 = 4352 MB lies below 7936 and gives Mid.
  const Case cases[] = {
      {"discrete", VulkanDeviceKind::kDiscrete, {{8 * kGiB, true}, {16 * kGiB, false}}, 8192, GpuTier::kHigh},
      {"discrete, two local heaps",
       VulkanDeviceKind::kDiscrete,
       {{4 * kGiB, true}, {kGiB / 4, true}},
       4352,
       GpuTier::kMid},
      // Shared system memory shows as device-local on integrated chips.
      {"integrated", VulkanDeviceKind::kIntegrated, {{16 * kGiB, true}}, 0, GpuTier::kNone},
      {"software", VulkanDeviceKind::kCpu, {{16 * kGiB, true}}, 0, GpuTier::kNone},
  };
  for (const Case& c : cases) {
    const GpuAdapter adapter = adapter_from_vulkan({c.name, 0x1002, c.kind, c.heaps});
    EXPECT_EQ(adapter.dedicated_mb, c.dedicated_mb) << c.name;
    ScopedEnv no_override(std::string(kOverrideVar), std::nullopt);
    // Sends the adapter through the summary as well, so the software one is dropped there before a
    // tier is chosen.
    const AccelProfile profile = profile_for(summarize_gpu_adapters({adapter}), true);
    EXPECT_EQ(profile.gpu_tier, c.tier) << c.name;
    // No dedicated memory: the CPU rules, and no Vulkan llama-server.
    EXPECT_EQ(profile.gpu_backend.has_value(), c.tier != GpuTier::kNone) << c.name;
  }
}

TEST(AccelProfile, OverrideValues) {
  // With 10000 MB and tier High the probe's card differs from the accepted overrides in memory, so
  // a result of 10000 shows that the override was ignored.
  GpuSummary probe = summarize_gpu_adapters({card("Probe card", 10000)});
  struct Case {
    const char* value;
    std::uint64_t vram;
    std::uint64_t count;
    bool named;
    GpuTier tier;
  };
  // The value 0 is valid and means no card: the count is 0 and no name is given. The largest
  // 64-bit number passes, while one more overflows and falls back to the probe.
  const Case cases[] = {
      {" +6000 ", 6000, 1, true, GpuTier::kMid},
      // Unicode white space is trimmed too (no-break, ideographic, em space).
      {"\u00a06000\u3000", 6000, 1, true, GpuTier::kMid},
      {"\u2003 +6000\n", 6000, 1, true, GpuTier::kMid},
      {"\u200b6000", 10000, 1, true, GpuTier::kHigh},  // a zero-width space is not white space
      {"0", 0, 0, false, GpuTier::kNone},
      {"8GB", 10000, 1, true, GpuTier::kHigh},  // ignored: the probe's card
      {"-1", 10000, 1, true, GpuTier::kHigh},
      {"", 10000, 1, true, GpuTier::kHigh},
      {"+", 10000, 1, true, GpuTier::kHigh},
      {"18446744073709551616", 10000, 1, true, GpuTier::kHigh},                    // overflow
      {"18446744073709551615", 18446744073709551615ull, 1, true, GpuTier::kHigh},  // no wrap-around
  };
  // The library is present in each round, so the tier depends on the memory figure alone.
  for (const auto& c : cases) {
    ScopedEnv env(std::string(kOverrideVar), std::string(c.value));
    auto p = profile_for(probe, true);
    EXPECT_EQ(p.vram_mb, c.vram) << c.value;
    EXPECT_EQ(p.gpu_count, c.count) << c.value;
    EXPECT_EQ(p.gpu_name.has_value(), c.named) << c.value;
    EXPECT_EQ(p.gpu_tier, c.tier) << c.value;
  }
  ScopedEnv env(std::string(kOverrideVar), std::string(" +6000 "));
  auto p = profile_for(probe, true);
  EXPECT_EQ(p.gpu_name, "KESTRO_VRAM_MB_OVERRIDE");
  // The probe's card must not be mixed into an overridden profile.
  EXPECT_TRUE(p.adapters.empty());
}

TEST(CleanGpuName, LowerCasesDropsMarksAndFoldsWhiteSpace) {
  EXPECT_EQ(clean_gpu_name("NVIDIA GeForce(R)  RTX 3060"), "nvidia geforce rtx 3060");
  // The no-break space between the words counts as white space and becomes an ordinary blank.
  EXPECT_EQ(clean_gpu_name("  AMD Radeon(TM)\u00a0Graphics "), "amd radeon graphics");
  EXPECT_EQ(clean_gpu_name("İNTEL"), "i\u0307ntel");
}

TEST(VulkanDevices, ParsesDeviceLinesAndSkipsTheRest) {
  // The lines to be skipped each break one rule: a different prefix, no digits after Vulkan, a
  // letter in the id, a size that is no number, or no parenthesis. The last line has no newline
  // and a plus sign, and still counts.
  const char* text =
      "ggml_vulkan: Found 2 Vulkan devices:\r\n"
      "  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11530 MiB free)\r\n"
      "Vulkan1: AMD Radeon(TM) Graphics (512 MiB, 500 MiB free)\n"
      "Vulkan: x (1 MiB)\nVulkan0a: x (1 MiB)\nCUDA0: x (1 MiB)\nVulkan2: x (n/a)\nVulkan3: no paren\n"
      "Vulkan4: y (+64 MiB)";
  auto devices = parse_vulkan_devices(text);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], (VulkanDevice{"Vulkan0", "NVIDIA GeForce RTX 3060", 12288}));
  // The name keeps its (TM), because the size is taken from the last parenthesis.
  EXPECT_EQ(devices[1], (VulkanDevice{"Vulkan1", "AMD Radeon(TM) Graphics", 512}));
  EXPECT_EQ(devices[2], (VulkanDevice{"Vulkan4", "y", 64}));
  EXPECT_TRUE(parse_vulkan_devices("").empty());
}

TEST(DevicePlacement, Cases) {
  AccelProfile none;
  // The tier is checked first, so the absent device list plays no part in the reason.
  EXPECT_EQ(choose_device_placement(none, std::nullopt).reason, "no usable GPU: CPU");

  AccelProfile mid;
  mid.gpu_tier = GpuTier::kMid;
  mid.adapters = {card("Intel(R) UHD Graphics", 512, 0x8086), card("NVIDIA GeForce RTX 4070", 8192)};
  auto absent = choose_device_placement(mid, std::nullopt);
  EXPECT_EQ(absent.reason, "--list-devices gave no answer: one card only (llama-server's device 0)");
  // Splitting is switched off although no device is named, so the choice of card is left to
  // llama-server.
  EXPECT_TRUE(absent.split_none);
  EXPECT_FALSE(absent.device);

  auto empty = choose_device_placement(mid, std::vector<VulkanDevice>{});
  EXPECT_EQ(empty.reason, "Vulkan listed no device: llama-server runs on the CPU");
  EXPECT_FALSE(empty.split_none);

  auto one = choose_device_placement(mid, std::vector<VulkanDevice>{{"Vulkan0", "GPU", 4096}});
  EXPECT_EQ(one.reason, "one Vulkan device: GPU (4096 MiB)");
  EXPECT_FALSE(one.device);

  // The first name matches the 512 MB adapter once the (R) is cleaned away, the second the 8192 MB
  // one. Only the second match is large, so Vulkan1 is chosen in the first pass.
  std::vector<VulkanDevice> two = {{"Vulkan0", "Intel UHD Graphics", 2048},
                                   {"Vulkan1", "NVIDIA GeForce RTX 4070", 8192}};
  auto chosen = choose_device_placement(mid, two);
  EXPECT_EQ(chosen.device, "Vulkan1");
  EXPECT_TRUE(chosen.split_none);
  EXPECT_EQ(chosen.reason, "Vulkan1 of 2 Vulkan devices: NVIDIA GeForce RTX 4070 (8192 MiB)");

  // Only small matches everywhere but one unmatched device: the unmatched one.
  AccelProfile small = mid;
  small.adapters = {card("Intel UHD Graphics", 512, 0x8086)};
  // Vulkan0 lists far more memory, but its adapter has just 512 MB. No match is large, so the
  // second pass takes the device without a match, even at 100 MiB.
  auto unmatched = choose_device_placement(
      small, std::vector<VulkanDevice>{{"Vulkan0", "Intel UHD Graphics", 9000}, {"Vulkan1", "Mystery", 100}});
  EXPECT_EQ(unmatched.device, "Vulkan1");

  // Equal memory, both matching large adapters: the first listed.
  AccelProfile twins = mid;
  twins.adapters = {card("Card A", 8192), card("Card B", 8192)};
  // Both pass as large with the same MiB, and the strict comparison keeps the earlier one.
  auto first = choose_device_placement(
      twins, std::vector<VulkanDevice>{{"Vulkan0", "Card A", 8192}, {"Vulkan1", "Card B", 8192}});
  EXPECT_EQ(first.device, "Vulkan0");
}

TEST(LlamaServerArgs, FixedArgumentsThenSplitModeThenDevice) {
  DevicePlacement split{"r", std::nullopt, true};
  EXPECT_EQ(build_llama_server_args("/m.gguf", 8080, 4096, split),
            (std::vector<std::string>{"--model", "/m.gguf", "--port", "8080", "--host", "127.0.0.1", "--ctx-size",
                                      "4096", "--embedding", "--split-mode", "none"}));
  DevicePlacement dev{"r", "Vulkan1", true};
  auto args = build_llama_server_args("m", 1, 2, dev);
  // Nine fixed arguments, two for the split mode and two for the device make 13, which puts the
  // device pair at 11 and 12.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[11], "--device");
  EXPECT_EQ(args[12], "Vulkan1");
  EXPECT_TRUE(is_notable_llama_line("ggml_vulkan: Found 1 Vulkan devices"));
  // The capital O keeps this line from matching "offloaded".
  EXPECT_FALSE(is_notable_llama_line("Offloaded 3 layers"));
}

TEST(GpuProbe, ReadsDrmCardsWithPciNamesWhenVulkanIsUnavailable) {
  TempDir root;
  auto add_card = [&](const std::string& card_name, const char* vendor, const char* device, const char* vram) {
    auto dev = root / "drm" / card_name / "device";
    testing::write_file(dev / "vendor", std::string(vendor) + "\n");
    testing::write_file(dev / "device", std::string(device) + "\n");
    if (vram) testing::write_file(dev / "mem_info_vram_total", std::string(vram) + "\n");
  };
  // card1 is created before card0, yet the results below must come in card number order.
  add_card("card1", "0x1002", "0x73bf", "17163091968");
  add_card("card0", "0x8086", "0x9a49", nullptr);
  // A connector folder has the card prefix too and must not become a third adapter.
  std::filesystem::create_directories(root / "drm" / "card0-HDMI-A-1");
  // The vendor 8086 is listed without the device 9a49, so card0 exercises the fallback name, while
  // card1 finds both of its names.
  testing::write_file(root / "pci.ids",
                      "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon RX 6800]\n"
                      "8086  Intel Corporation\n\t9a40  Other\n");
  ProbeSources sources;
  // An absent optional stands for a machine without a Vulkan loader and sends the probe to the
  // fixture folder.
  sources.vulkan = [] { return std::optional<std::vector<GpuAdapter>>(); };
  sources.sysfs_drm = root / "drm";
  sources.pci_ids = root / "pci.ids";
  auto adapters = enumerate_gpu_adapters(sources);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].name, "Intel Corporation device 9a49");
  // card0 has no memory file, which reads as 0 dedicated MB.
  EXPECT_EQ(adapters[0].dedicated_mb, 0u);
  EXPECT_EQ(adapters[1].name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800]");
  EXPECT_EQ(adapters[1].vendor_id, 0x1002u);
  EXPECT_EQ(adapters[1].dedicated_mb, 16368u);

  // One software adapter is still an answer from Vulkan, so the two cards in the fixture folder
  // are not read, and enumeration leaves the filtering to the summary.
  sources.vulkan = [] { return std::optional<std::vector<GpuAdapter>>({card("llvmpipe", 0, 0x10005, true)}); };
  EXPECT_EQ(enumerate_gpu_adapters(sources).size(), 1u);
}

}  // namespace
}  // namespace kestro::gpu
