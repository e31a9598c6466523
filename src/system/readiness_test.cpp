/*
 * Runs the whole readiness check against a fake model server, a made-up mount table and a chosen
 * graphics tier, then compares the facts, the event text and the log warnings. The fixture points
 * OLLAMA_HOST at the fake server and stores an active chat model before each test, and its check
 * helper builds the inputs and runs the check on the test's own thread. Free space is set at or
 * just above the need, to pin down the strict comparison. A last test covers the table parser and
 * the token budget without the fixture.
 */
#include "system/readiness.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config_table.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/command_harness.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"

namespace kestro::system {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Mounts: a root and a bind mount of one device, a second disk, and file
// systems without a device.
DiskSources fake_disks(std::uint64_t root_free_bytes, std::uint64_t second_free_bytes) {
  // Sizes are divided into whole blocks, so a root amount should be a multiple of 4096 and a
  // second-disk amount a multiple of 512, or the remainder is lost.
  DiskSources d;
  d.mount_table = [] {
    return std::optional<std::string>(
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sda1 /srv/with\\040space ext4 rw 0 0\n"
        "/dev/sdb1 /data xfs rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "proc /proc proc rw 0 0\n");
  };
  d.is_block_device = [](const std::string& device) { return device.starts_with("/dev/"); };
  // Captures by value, since the function object outlives the parameters of fake_disks.
  d.space = [=](const std::string& mount_point) -> std::optional<FileSystemSpace> {
    // Both mount points report device id 1, which makes the second a duplicate. The path with a
    // real space matches only if the parser has decoded "\040".
    if (mount_point == "/" || mount_point == "/srv/with space") return FileSystemSpace{1, root_free_bytes / 4096, 4096};
    if (mount_point == "/data") return FileSystemSpace{2, second_free_bytes / 512, 512};
    // These 4 GiB would show up in the sum if file systems without a block device were counted.
    if (mount_point == "/tmp") return FileSystemSpace{3, 1 << 20, 4096};
    return std::nullopt;
  };
  return d;
}

class ReadinessTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the server's address is known here even
  // though the members are declared further down.
  ReadinessTest() {
    ::setenv("OLLAMA_HOST", ollama.url().c_str(), 1);
    h.app().set_headless_sink(events);
    h.app().state().manage<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>());
    EXPECT_TRUE(config::write_config_row(h.pool(), "active_chat_model", "tiny:1b"));
    ollama.route("GET", "/api/tags", testing::FakeResponse::json(R"({"models":[{"name":"tiny:1b"}]})"));
  }
  ~ReadinessTest() override { ::unsetenv("OLLAMA_HOST"); }

  // With second_free left at 0, the second disk is still visited but adds nothing, so root_free is
  // the whole sum.
  ReadinessOutcome check(gpu::GpuTier tier, std::uint64_t root_free, std::uint64_t second_free = 0) {
    ReadinessInputs inputs;
    inputs.disks = fake_disks(root_free, second_free);
    inputs.profile = [tier] {
      gpu::AccelProfile p;
      p.gpu_tier = tier;
      p.vram_mb = tier == gpu::GpuTier::kNone ? 0 : 8192;
      return p;
    };
    return run_readiness_check(h.app(), inputs);
  }
  std::vector<std::string> taken_events() { return events->take(); }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : log_capture.sink().records()) {
      // The capture starts at info level, so lesser records are filtered out here.
      if (r.level == log::Level::kWarn) out.push_back(r.message);
    }
    return out;
  }

  // Declared first and so destroyed last: the server outlives the harness whose app sends requests
  // to it.
  testing::FakeHttpServer ollama;
  testing::CommandHarness h;
  std::shared_ptr<testing::EventLines> events = std::make_shared<testing::EventLines>();
  log::CaptureScope log_capture{log::Level::kInfo};
};

TEST_F(ReadinessTest, NoGraphicsAdapterAlwaysWarnsOnce) {
  // The disk has room and the server answers, so the missing adapter alone causes the warning. 100
  // GiB is the 107374182400 in the payload.
  auto outcome = check(gpu::GpuTier::kNone, 100 * kGiB);
  EXPECT_TRUE(outcome.warned);
  EXPECT_EQ(
      taken_events(),
      std::vector<std::string>{
          R"(hardware-warning {"bootstrap_model_ready":true,"disk_space_ok":true,"free_bytes":107374182400,"gpu_tier":"None","under_spec":true,"vram_mb":0})"});
  EXPECT_EQ(warnings(), std::vector<std::string>{"hardware-warning emitted at startup under_spec=true "
                                                 "space_ok=true model_ready=true gpu_tier=None vram_mb=0"});
}

TEST_F(ReadinessTest, EverythingFineSendsAndLogsNothing) {
  EXPECT_FALSE(check(gpu::GpuTier::kMid, 100 * kGiB).warned);
  // One 4096-byte block above the 5 GiB need, the smallest step the fake root disk can show.
  EXPECT_FALSE(check(gpu::GpuTier::kHigh, 5 * kGiB + 4096).warned);
  EXPECT_TRUE(taken_events().empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ReadinessTest, FreeSpaceEqualToTheNeedIsShortAndEveryDiskCountsOnce) {
  // Installed model: 5 GiB needed. The bind mount of the root is not counted
  // again, the second disk is.
  auto equal = check(gpu::GpuTier::kMid, 3 * kGiB, 2 * kGiB);
  // 3 + 2 GiB. Counting the bind mount again would give 8 GiB and hide the shortage.
  EXPECT_EQ(equal.facts.free_bytes, 5 * kGiB);
  EXPECT_FALSE(equal.facts.disk_space_ok);
  EXPECT_TRUE(equal.facts.under_spec);
  EXPECT_TRUE(equal.warned);
  // One more 512-byte block on the second disk tips the comparison.
  EXPECT_TRUE(check(gpu::GpuTier::kMid, 3 * kGiB, 2 * kGiB + 512).facts.disk_space_ok);

  // Not installed: a tag outside the known ones still needs 5 GiB;
  // "gemma4:26b" needs 20.
  ollama.route("GET", "/api/tags", testing::FakeResponse::json(R"({"models":[]})"));
  ASSERT_TRUE(config::write_config_row(h.pool(), "active_chat_model", "gemma4:26b"));
  EXPECT_FALSE(check(gpu::GpuTier::kMid, 20 * kGiB).facts.disk_space_ok);
  EXPECT_TRUE(check(gpu::GpuTier::kMid, 20 * kGiB + 4096).facts.disk_space_ok);
}

TEST_F(ReadinessTest, AModelServerAnsweringAnErrorIsNotReady) {
  // The body is valid JSON, so the 500 status alone makes the server count as not ready.
  ollama.route("GET", "/api/tags", testing::FakeResponse::json("{}", 500));
  auto outcome = check(gpu::GpuTier::kMid, 100 * kGiB);
  EXPECT_FALSE(outcome.facts.bootstrap_model_ready);
  EXPECT_FALSE(outcome.facts.under_spec);
  ASSERT_EQ(taken_events().size(), 1u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"hardware-warning emitted at startup under_spec=false "
                                                 "space_ok=true model_ready=false gpu_tier=Mid vram_mb=8192"});
}

TEST(ReadinessParts, MountTableAndBudget) {
  // Four lines give two mounts: the blank one and the single word "bad" are dropped. "\134" is 64
  // + 24 + 4 = 92, a backslash.
  auto mounts = parse_mount_table("/dev/sda1 /a\\040b ext4 rw 0 0\n\nbad\n/dev/x /\\134 ext4 rw 0 0\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mount_point, "/a b");
  EXPECT_EQ(mounts[1].mount_point, "/\\");
  EXPECT_EQ(context_token_budget(gpu::GpuTier::kNone), 2596u);
  EXPECT_EQ(context_token_budget(gpu::GpuTier::kMid), 6692u);
  EXPECT_EQ(context_token_budget(gpu::GpuTier::kHigh), 6692u);
  // The machine's own disks: something is mounted from a block device here
  // or nothing is; either way the sum is read without failing.
  (void)free_bytes_of_all_disks(machine_disks());
}

}  // namespace
}  // namespace kestro::system
