/*
 * Checks the accelerator profile as JSON, first by serialising a hand-built profile and then by
 * running the desktop program with its invoke command. For the latter, invoke_profile builds a
 * temporary program folder and home, so the test controls both the library beside the executable
 * and the override variable.
 */
#include "gpu/gpu_commands.h"

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::gpu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AccelProfileJson, EightKeysInDeclarationOrder) {
  AccelProfile p;
  p.gpu_tier = GpuTier::kMid;
  p.vram_mb = 6000;
  p.gpu_count = 1;
  p.gpu_name = "KESTRO_VRAM_MB_OVERRIDE";
  p.gpu_backend = "vulkan";
  p.quant_level = "Q4_K_M";
  // Filled in to show that the adapters do not reach the JSON.
  p.adapters = {GpuAdapter{"x", 1, 2, false}};
  EXPECT_EQ(accel_profile_value(p).dump(),
            R"({"gpu_tier":"Mid","vram_mb":6000,"gpu_count":1,"gpu_name":"KESTRO_VRAM_MB_OVERRIDE",)"
            R"("gpu_backend":"vulkan","flash_attention":false,"speculative_decode":false,"quant_level":"Q4_K_M"})");
}

// Runs `invoke get_accel_profile` on a copy of the program whose folder has
// (or lacks) the graphics backend library.
testing::ProgramRun invoke_profile(bool with_backend, std::optional<std::string> override_value) {
  TempDir home;
  const fs::path program_dir = home / "program";
  fs::create_directories(program_dir);
  const fs::path program = program_dir / "kestro_desktop";
  std::error_code ec;
  // A symbolic link would not do: /proc/self/exe resolves to its target, so the library would be
  // looked for beside the original program. Hard links fail across file systems, hence the copy as
  // a second way.
  fs::create_hard_link(testing::kestro_desktop_path(), program, ec);
  if (ec) fs::copy_file(testing::kestro_desktop_path(), program);
  fs::create_directories(home / "run");
  // The XDG runtime directory is expected to be accessible to its owner alone.
  fs::permissions(home / "run", fs::perms::owner_all);
  if (with_backend) testing::write_file(program_dir / "gpu" / std::string(kVulkanBackendLibrary), "library");
  return testing::run_program(program, {"invoke", "get_accel_profile", "{}"},
                              {{"HOME", home.path().string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_CACHE_HOME", (home / "cache").string()},
                               {"XDG_RUNTIME_DIR", (home / "run").string()},
                               {std::string(kOverrideVar), override_value}});
}

TEST(GetAccelProfileCommand, OverrideWithBackendLibraryGivesMid) {
  // The blanks and the plus sign must be accepted, and 6000 lies between the limits 3840 and 7936,
  // hence Mid.
  auto run = invoke_profile(true, " +6000 ");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            R"({"gpu_tier":"Mid","vram_mb":6000,"gpu_count":1,"gpu_name":"KESTRO_VRAM_MB_OVERRIDE",)"
            R"("gpu_backend":"vulkan","flash_attention":false,"speculative_decode":false,"quant_level":"Q4_K_M"})"
            "\n");
}

TEST(GetAccelProfileCommand, NoUsableGpuGivesTheCpuProfile) {
  // No backend library beside the program: whatever this machine has, the
  // profile is the CPU one.
  auto run = invoke_profile(false, std::nullopt);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Only the parts that do not depend on this machine's card are compared.
  EXPECT_NE(run.out.find(R"("gpu_tier":"None")"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("gpu_backend":null)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("quant_level":"IQ2_S")"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kestro::gpu
