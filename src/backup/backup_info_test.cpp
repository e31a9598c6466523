/*
 * Tests the time conversion alone, then the record building over a listing in memory, then the
 * same over a real temporary folder. The memory listing fixes order, times and errors exactly,
 * while the real folder shows that sizes, times and the JSON form agree with what the file system
 * reports.
 */
#include "backup/backup_info.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::backup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The inverse of the conversion under test. The file clock may count from another epoch than 1970,
// so the tests state times in Unix terms and convert here.
fs::file_time_type at_unix(std::chrono::nanoseconds since_1970) {
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_1970));
}

TEST(BackupInfo, SecondsSince1970RoundedDown) {
  const struct {
    std::chrono::nanoseconds since_1970;
    std::uint64_t secs;
  } cases[] = {
      {10s, 10}, {10s + 999ms, 10}, {0s, 0}, {-1ns, 0}, {-5s, 0}, {1767225600s, 1767225600},  // 2026-01-01
  };
  for (const auto& c : cases) {
    // The streamed count tells which case of the table failed.
    EXPECT_EQ(unix_seconds(at_unix(c.since_1970)), c.secs) << c.since_1970.count();
  }
}

TEST(BackupInfo, ArchivesOfTheListingInOrder) {
  std::vector<Result<FolderEntry>> entries;
  entries.emplace_back(FolderEntry{"/b/new.ktro", at_unix(20s), 7});
  entries.emplace_back(fail("cannot read /b/gone.ktro"));
  entries.emplace_back(FolderEntry{"/b/notes.txt", at_unix(30s), 3});
  // Dropped because the extension is compared case-sensitively; the next entry is dropped because
  // only the text after the last dot, "part", counts.
  entries.emplace_back(FolderEntry{"/b/up.KTRO", at_unix(30s), 3});
  entries.emplace_back(FolderEntry{"/b/x.ktro.part", at_unix(30s), 3});
  // The byte FF cannot occur in UTF-8, so it comes back as the three bytes EF BF BD, and the time
  // of -3 s comes back as 0.
  entries.emplace_back(FolderEntry{"/b/old\xFF.ktro", at_unix(-3s), 1});
  auto listing = listing_of(std::move(entries));
  EXPECT_EQ(collect_backup_infos(*listing),
            (std::vector<BackupInfo>{{"new.ktro", "/b/new.ktro", 7, 20},
                                     {"old\xEF\xBF\xBD.ktro", "/b/old\xEF\xBF\xBD.ktro", 1, 0}}));
}

TEST(BackupInfo, RealFolderSizesAndTimes) {
  testing::TempDir dir;
  testing::write_file(dir / "a.ktro", "12345");
  testing::write_file(dir / "b.txt", "x");
  // Only the name decides what is an archive, so this directory is listed too, with size 0.
  fs::create_directory(dir / "d.ktro");
  fs::last_write_time(dir / "a.ktro", at_unix(10s));
  auto listing = list_folder(dir.path());
  ASSERT_TRUE(listing.has_value());
  auto infos = collect_backup_infos(**listing);
  // A directory is walked in no specified order, so the records are sorted before they are
  // indexed.
  std::sort(infos.begin(), infos.end(),
            [](const BackupInfo& x, const BackupInfo& y) { return x.filename < y.filename; });
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], (BackupInfo{"a.ktro", (dir / "a.ktro").string(), 5, 10}));
  EXPECT_EQ(infos[1].filename, "d.ktro");
  EXPECT_EQ(infos[1].size_bytes, 0u);
  EXPECT_EQ(json::write(infos[0]), R"({"filename":"a.ktro","path":")" + (dir / "a.ktro").string() +
                                       R"(","size_bytes":5,"created_at_secs":10})");
}

}  // namespace
}  // namespace kestro::backup
