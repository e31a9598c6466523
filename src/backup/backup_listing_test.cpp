/*
 * Tests the extension rule, the step-by-step walk and the choice of the newest archive. Listings
 * in memory pin down order, equal times and unreadable entries, which a real folder cannot produce
 * on demand; temporary folders then check the directory walk and the real modification times.
 * Since a listing is used up by walking it, each new search in these tests opens its own.
 */
#include "backup/backup_listing.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::backup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The table covers the edges of the last-dot rule: "a.ktro." has an empty extension, "ktro" has no
// dot at all, and the empty name has neither.
TEST(BackupListing, RecognisesArchivesByTheirExactExtension) {
  const struct {
    const char* name;
    bool archive;
  } cases[] = {
      {"a.ktro", true},      {"dir/2026-01-01.ktro", true},
      {"x.tar.ktro", true},  {"..ktro", true},
      {"b.KTRO", false},     {"c.txt", false},
      {".ktro", false},      {"ktro", false},
      {"a.ktro.bak", false}, {"a.ktro.", false},
      {"a.ktr", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_backup_extension(c.name), c.archive) << c.name;
}

TEST(BackupListing, CollectsOnlyArchivesOfARealFolder) {
  testing::TempDir dir;
  // Just one of the four names qualifies, so the result does not depend on the order in which the
  // folder is walked.
  for (const char* name : {"a.ktro", "b.KTRO", "c.txt", ".ktro"}) {
    testing::write_file(dir / name, "x");
  }
  auto listing = list_folder(dir.path());
  ASSERT_TRUE(listing.has_value());
  auto first = collect_backup_files(**listing);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->filename(), "a.ktro");
  EXPECT_FALSE(collect_backup_files(**listing).has_value());
  // Asked again on purpose: a listing at its end must keep answering nullopt rather than fail or
  // start over.
  EXPECT_FALSE(collect_backup_files(**listing).has_value());

  // A folder that cannot be opened is an error from list_folder itself, unlike an empty folder,
  // which gives a listing without entries.
  EXPECT_FALSE(list_folder(dir / "missing").has_value());
}

TEST(BackupListing, EachCallGoesOnWhereThePreviousStopped) {
  const auto t = fs::file_time_type::clock::now();
  // The unreadable entry and the text file stand between the archives, so the second call has to
  // step over both.
  auto listing = listing_of(
      {FolderEntry{"one.ktro", t}, fail("unreadable entry"), FolderEntry{"note.txt", t}, FolderEntry{"two.ktro", t}});
  EXPECT_EQ(collect_backup_files(*listing), fs::path("one.ktro"));
  EXPECT_EQ(collect_backup_files(*listing), fs::path("two.ktro"));
  EXPECT_EQ(collect_backup_files(*listing), std::nullopt);
}

// "first" and "second" share the time t, and the later listed one must win. The text file is an
// hour newer than both, so it would win if the extension were tested after the times, and "older"
// at the end shows that the last position alone is not enough.
TEST(BackupListing, NewestArchiveWinsAndTheLaterListedOneOnEqualTimes) {
  const auto t = fs::file_time_type::clock::now();
  auto listing =
      listing_of({FolderEntry{"old.ktro", t - 1h}, FolderEntry{"first.ktro", t}, fail("unreadable entry"),
                  FolderEntry{"newer.txt", t + 1h}, FolderEntry{"second.ktro", t}, FolderEntry{"older.ktro", t - 2h}});
  auto newest = pick_newest_backup(*listing);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->path, "second.ktro");

  // The reverse order: a strictly newer archive listed first must not be displaced by an older one
  // after it.
  auto strictly = listing_of({FolderEntry{"later.ktro", t + 1s}, FolderEntry{"earlier.ktro", t}});
  EXPECT_EQ(pick_newest_backup(*strictly)->path, "later.ktro");
}

TEST(BackupListing, EmptyFolderHasNoBackups) {
  testing::TempDir dir;
  auto listing = list_folder(dir.path());
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(collect_backup_files(**listing).has_value());
  // A fresh listing, because the one above is already exhausted and would hold no archive whatever
  // the folder contained.
  auto again = list_folder(dir.path());
  EXPECT_FALSE(pick_newest_backup(**again).has_value());

  testing::write_file(dir / "only.txt", "x");
  auto no_archive = list_folder(dir.path());
  EXPECT_FALSE(pick_newest_backup(**no_archive).has_value());
}

TEST(BackupListing, RealFolderUsesTheFileModificationTimes) {
  testing::TempDir dir;
  testing::write_file(dir / "a.ktro", "a");
  testing::write_file(dir / "b.ktro", "b");
  const auto base = fs::last_write_time(dir / "a.ktro");
  // The files are written almost together, so their times are set 20 seconds apart, wide enough
  // for file systems that store times coarsely.
  fs::last_write_time(dir / "a.ktro", base + 10s);
  fs::last_write_time(dir / "b.ktro", base - 10s);
  auto listing = list_folder(dir.path());
  auto newest = pick_newest_backup(**listing);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->path.filename(), "a.ktro");
}

}  // namespace
}  // namespace kestro::backup
