/*
 * Runs real backups against a database in a temporary folder and inspects the results with
 * zipinfo, unzip and a second database connection. The fixture's env() supplies a clock fixed at
 * one moment, so the archive name is known in advance and repeated backups in one test replace
 * each other. Tests that need a failure or a view into the middle of a run replace write_snapshot
 * or set on_phase in that environment. The last test needs no database and checks the time
 * conversions alone.
 */
#include "backup/automated_backup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// 2025-03-14 09:30:05 UTC.
SystemTime backup_moment() { return SystemTime(std::chrono::seconds(1741944605)); }

// Sorted because directory iteration has no fixed order. A folder that cannot be opened gives an
// empty list, not an exception.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// With -p unzip writes only the entry's contents to its output, so the result can be compared byte
// for byte.
std::string entry_bytes(const fs::path& archive, const std::string& entry) {
  return testing::run_program("/usr/bin/unzip", {"-p", archive.string(), entry}).out;
}

// An application data folder with a pool on its encrypted kestro.db.
class BackupTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may dereference pool_
  // unchecked.
  void SetUp() override {
    pool_ = testing::migrated_test_pool(data_ / "kestro.db");
    ASSERT_TRUE(pool_);
  }

  // The manual clock serves as both clock and scheduler, and the store stays null because Local
  // and Network targets do not read it. Each call builds a fresh environment that a test may
  // change.
  BackupEnvironment env() {
    db::DbPool pool = *pool_;
    return BackupEnvironment{
        .app_data_dir = data_.path(),
        .write_snapshot = [pool](const fs::path& path) { return pool.write_copy(path); },
        .clock = &clock_,
        .scheduler = &clock_,
        .store = nullptr,
    };
  }
  fs::path backups() const { return data_ / "backups"; }

  // Declared before pool_, so it is destroyed after it and the fixture lets go of the pool first.
  testing::TempDir data_;
  ManualClock clock_{backup_moment()};
  std::shared_ptr<db::DbPool> pool_;
};

TEST_F(BackupTest, LocalArchiveHasTheFixedFormatInUtcWhateverTheLocalZone) {
  // Tokyo is nine hours ahead of UTC, so a name made from local time would end in 183005 instead
  // of 093005. The tzset call makes the C library take up the new zone.
  testing::ScopedEnv tz("TZ", "Asia/Tokyo");
  tzset();
  // The contents are copied into the archive without being parsed, so placeholder values are
  // enough.
  write_file(data_ / "vault-key.escrow", R"({"v":1,"salt":"00","nonce":"11","wrapped_key":"22"})");
  log::CaptureScope logs;

  auto path = perform_automated_backup(env(), BackupTarget{});
  ASSERT_TRUE(path) << path.error().message;
  const fs::path archive = backups() / "kestro_backup_20250314_093005.ktro";
  EXPECT_EQ(*path, archive.string());
  EXPECT_EQ(folder_names(backups()), std::vector<std::string>{archive.filename().string()});

  const std::string info = testing::run_program("/usr/bin/zipinfo", {"-v", archive.string()}).out;
  EXPECT_NE(info.find("There is no zipfile comment."), std::string::npos) << info;
  EXPECT_NE(info.find("central directory contains 2 entries"), std::string::npos) << info;
  // The line breaks around each name match it as a line of its own, not as part of a longer line
  // such as the archive's path.
  const auto db_at = info.find("\n  kestro.db\n");
  const auto escrow_at = info.find("\n  vault-key.escrow\n");
  ASSERT_NE(db_at, std::string::npos) << info;
  ASSERT_NE(escrow_at, std::string::npos) << info;
  EXPECT_LT(db_at, escrow_at);
  // Each line must occur exactly twice, once for each entry, so one entry with a different setting
  // fails the count. The seconds read 04 because the DOS format stores 5 / 2 = 2 steps of two
  // seconds.
  const std::pair<std::string, std::size_t> each_entry[] = {
      {"file system or operating system of origin:      Unix", 2},
      {"compression method:                             deflated", 2},
      {"compression sub-type (deflation):               normal", 2},
      {"file last modified on (DOS date/time):          2025 Mar 14 09:30:04", 2},
      {"length of extra field:                          0 bytes", 2},
      {"length of file comment:                         0 characters", 2},
      {"Unix file attributes (100600 octal):            -rw-------", 2},
      {"file security status:                           not encrypted", 2},
  };
  for (const auto& [line, times] : each_entry) {
    std::size_t found = 0;
    for (auto at = info.find(line); at != std::string::npos; at = info.find(line, at + 1)) ++found;
    EXPECT_EQ(found, times) << line << "\n" << info;
  }
  EXPECT_EQ(entry_bytes(archive, "vault-key.escrow"), read_file(data_ / "vault-key.escrow"));
  EXPECT_NE(logs.sink().text().find("[backup] Local backup created: " + archive.string()), std::string::npos);
  // The warning about a missing escrow contains this word, so its absence shows that the file was
  // found.
  EXPECT_EQ(logs.sink().text().find("sidecar"), std::string::npos);
}

TEST_F(BackupTest, WithoutAnEscrowTheArchiveHoldsTheDatabaseAloneAndSaysSoOnce) {
  log::CaptureScope logs;
  auto path = perform_automated_backup(env(), BackupTarget{});
  ASSERT_TRUE(path) << path.error().message;
  const std::string info = testing::run_program("/usr/bin/zipinfo", {"-1", *path}).out;
  // With -1 zipinfo prints bare names, one on each line, so equality also rules out further
  // entries.
  EXPECT_EQ(info, "kestro.db\n");
  std::size_t warnings = 0;
  for (const auto& record : logs.sink().records()) {
    if (record.level == log::Level::kWarn) {
      ++warnings;
      EXPECT_EQ(record.target, kBackupLogTarget);
      EXPECT_EQ(record.message,
                "[backup] No vault-key.escrow sidecar — backup recovery is not set up; this archive can only be "
                "restored on THIS machine. Call ensure_backup_escrow first.");
    }
  }
  EXPECT_EQ(warnings, 1u);
}

// A writer commits as fast as it can, its commits kept in the write-ahead
// log, while a backup runs: the archive holds every row committed before the
// backup began and a gap-free run after them, and the writer is never held up.
TEST_F(BackupTest, ArchiveIsAConsistentSnapshotWhileWritersGoOn) {
  // The truncating checkpoint moves the new table into the main file. The plain copy taken later
  // can then be queried for it, while the rows written afterwards stay in the log.
  ASSERT_TRUE(
      pool_->execute_batch("CREATE TABLE backup_probe (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                           "PRAGMA wal_checkpoint(TRUNCATE);"));
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t committed = 0;
  std::atomic<bool> stop{false};
  std::string writer_failure;
  std::thread writer([&] {
    auto connection = pool_->acquire();
    if (!connection) {
      writer_failure = connection.error().message;
      return;
    }
    // Nothing moves the log into the file: the last commits live only there.
    if (auto off = (*connection)->execute_batch("PRAGMA wal_autocheckpoint = 0"); !off) {
      writer_failure = off.error().message;
      return;
    }
    // The ids run 1, 2, 3 without a break, which the gap check at the end depends on.
    for (std::int64_t id = 1; !stop; ++id) {
      auto written = (*connection)->execute("INSERT INTO backup_probe (id, v) VALUES (?, ?)", id, std::string(64, 'r'));
      if (!written) {
        writer_failure = written.error().message;
        break;
      }
      std::lock_guard lock(mu);
      // Set only after the insert has returned, so the counter can lag behind the committed rows
      // but does not run ahead of them.
      committed = id;
      cv.notify_all();
    }
  });
  // Answers false only on a time-out. A writer failure also ends the wait with true and shows up
  // later in the check of writer_failure.
  auto wait_for = [&](std::int64_t rows) {
    std::unique_lock lock(mu);
    // A guard against a writer that is held up, far beyond any loaded machine.
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return committed >= rows || !writer_failure.empty(); });
  };
  auto committed_now = [&] {
    std::lock_guard lock(mu);
    return committed;
  };
  // Puts enough commits into the log that the main file alone clearly lacks rows when the backup
  // begins.
  ASSERT_TRUE(wait_for(200));

  std::vector<std::pair<ArchivePhase, std::int64_t>> trace;
  BackupEnvironment environment = env();
  environment.on_phase = [&](ArchivePhase phase) {
    // Copies the main file without its log, to show at the end what a backup made by a plain file
    // copy would have missed.
    if (phase == ArchivePhase::kSnapshotWritten) fs::copy_file(data_ / "kestro.db", data_ / "plain-copy.db");
    // The count is recorded before the wait below, so the entry for kCompressing holds the value
    // from before the 50 further commits.
    trace.emplace_back(phase, committed_now());
    if (phase == ArchivePhase::kCompressing) {
      // Holds the backup inside its callback until the writer has made 50 more commits. If the
      // archive step blocked writers, this wait would run into its time-out.
      EXPECT_TRUE(wait_for(committed_now() + 50));
    }
  };
  // Taken before the backup starts, so every row up to this count must be in the archive.
  const std::int64_t before = committed_now();
  auto path = perform_automated_backup(environment, BackupTarget{});
  stop = true;
  // Once the thread is joined, its last writes are visible here and writer_failure no longer
  // changes.
  writer.join();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(writer_failure, "");
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].first, ArchivePhase::kSnapshotWritten);
  EXPECT_EQ(trace[1].first, ArchivePhase::kCompressing);
  EXPECT_EQ(trace[2].first, ArchivePhase::kFinished);
  EXPECT_GE(trace[2].second, trace[1].second + 50) << "the writer waited for the archive";

  testing::TempDir out;
  // The entry is written out to a file of its own because a connection opens a path, and it is
  // opened with the test database's options.
  write_file(out / "archived.db", entry_bytes(fs::path(*path), "kestro.db"));
  auto archived = db::Connection::open(testing::test_db_options(out / "archived.db"));
  ASSERT_TRUE(archived) << archived.error().message;
  auto check = archived->query_one("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((*check)->text("integrity_check").value_or(""), "ok");
  auto span = archived->query_one("SELECT count(*) AS n, min(id) AS lo, max(id) AS hi FROM backup_probe");
  ASSERT_TRUE(span && *span);
  // With distinct ids starting at 1, the count equals the highest id only if none is missing: ids
  // 1 to 230 give 230 and 230, while losing row 57 would give 229 and 230.
  const std::int64_t rows = (*span)->integer("n").value_or(0);
  EXPECT_EQ((*span)->integer("lo").value_or(0), 1);
  EXPECT_EQ((*span)->integer("hi").value_or(0), rows) << "a gap in the archived rows";
  EXPECT_GE(rows, before);
  // The counter follows each commit, so one row may be ahead of it.
  EXPECT_LE(rows, trace[0].second + 1);

  auto plain = db::Connection::open(testing::test_db_options(data_ / "plain-copy.db"));
  ASSERT_TRUE(plain) << plain.error().message;
  auto plain_rows = plain->query_one("SELECT count(*) AS n FROM backup_probe");
  ASSERT_TRUE(plain_rows && *plain_rows);
  // Fewer rows than were committed before the backup prove that some lived only in the log, so the
  // archive's full count means the snapshot included it.
  EXPECT_LT((*plain_rows)->integer("n").value_or(0), before) << "the file alone already held every row";
}

TEST_F(BackupTest, NetworkFolderCopies) {
  const fs::path share = data_ / "share";
  write_file(data_ / "regular-file", "x");
  const std::string name = "kestro_backup_20250314_093005.ktro";
  struct Case {
    std::string folder;
    bool older_copy_there;
    std::string want;  // the answer, or "ERR: " and the error
  };
  // The order matters: the first case creates the folder that the second one finds. The third
  // fails because a regular file stands where a folder is needed, and the last because a text
  // starting with backslashes is a relative path on Linux.
  const Case cases[] = {
      // Created with its parents.
      {(share / "a/b").string(), false, (share / "a/b" / name).string()},
      // A file of the same name is replaced.
      {(share / "a/b").string(), true, (share / "a/b" / name).string()},
      {(data_ / "regular-file/below").string(), false,
       "ERR: Cannot access UNC path " + (data_ / "regular-file/below").string() + ": Not a directory"},
      {R"(\\nas\backups)", false, R"(ERR: Cannot access UNC path \\nas\backups: not an absolute path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    log::CaptureScope logs;
    if (c.older_copy_there) write_file(share / "a/b" / name, "an older file of the same name");
    // Expected successes are absolute paths and expected errors start with "ERR: ", so the first
    // character tells them apart.
    if (c.want.starts_with('/')) {
      EXPECT_EQ(fs::exists(share / "a/b"), c.older_copy_there);
    }
    auto copy = perform_automated_backup(env(), BackupTarget{BackupTarget::Kind::kNetwork, c.folder});
    EXPECT_EQ(copy ? *copy : "ERR: " + copy.error().message, c.want);
    const fs::path local = backups() / name;
    // The local archive must be there even when the copy was refused.
    ASSERT_TRUE(fs::exists(local));
    if (copy) {
      EXPECT_EQ(read_file(*copy), read_file(local));
      // A single name in the folder also shows that no ".partial" file was left behind.
      EXPECT_EQ(folder_names(share / "a/b"), std::vector<std::string>{name});
      EXPECT_NE(logs.sink().text().find("[backup] NAS backup copied to: " + *copy), std::string::npos);
    }
  }
  // A backslash text taken as a relative path would have become a folder here.
  EXPECT_FALSE(fs::exists(fs::current_path() / R"(\\nas\backups)"));
  EXPECT_FALSE(fs::exists(data_ / "regular-file/below"));
}

TEST_F(BackupTest, SnapshotOfFourGibibytesIsRefusedAndLeavesNothing) {
  BackupEnvironment environment = env();
  // Stands in for the pool with a file of 4294967296 bytes, one more than the limit, so the size
  // check is reached without a huge database.
  environment.write_snapshot = [](const fs::path& path) -> Status {
    write_file(path, "");
    fs::resize_file(path, kMaxEntryBytes + 1);  // sparse: no disk is used
    return ok();
  };
  auto path = perform_automated_backup(environment, BackupTarget{});
  // On an unexpected success the path is compared instead, so the failure message shows what was
  // returned.
  EXPECT_EQ(path ? *path : path.error().message, "Large file option has not been set");
  // An empty folder means the oversized snapshot was removed as well.
  EXPECT_EQ(folder_names(backups()), std::vector<std::string>{});
}

TEST_F(BackupTest, FailedSnapshotLeavesNoArchive) {
  BackupEnvironment environment = env();
  environment.write_snapshot = [](const fs::path& path) -> Status {
    // Leaves a partly written file before failing, which the backup must remove although the
    // snapshot function reported an error.
    write_file(path, "half");
    return fail("database or disk is full");
  };
  auto path = perform_automated_backup(environment, BackupTarget{});
  EXPECT_EQ(path ? *path : path.error().message, "database or disk is full");
  EXPECT_EQ(folder_names(backups()), std::vector<std::string>{});
}

TEST(BackupNames, UtcTimesInNamesAndEntries) {
  struct Case {
    std::int64_t unix_seconds;
    std::string name;
    std::uint16_t dos_date, dos_time;
  };
  // A DOS date packs the year since 1980, the month and the day, so 2025 is stored as 45. The rows
  // on each side of 1980 and 2108 pin the limits: 127 is the largest year that the seven bits
  // hold, and 59 seconds are stored as 29.
  const Case cases[] = {
      // 2025-03-14 09:30:05: odd seconds round down in the entry.
      {1741944605, "kestro_backup_20250314_093005.ktro", (45 << 9) | (3 << 5) | 14, (9 << 11) | (30 << 5) | 2},
      {315532800, "kestro_backup_19800101_000000.ktro", (1 << 5) | 1, 0},
      // Before 1980 and after 2107 the entry takes 1980-01-01 00:00:00.
      {315532799, "kestro_backup_19791231_235959.ktro", (1 << 5) | 1, 0},
      {4354819200, "kestro_backup_21080101_000000.ktro", (1 << 5) | 1, 0},
      {4354819199, "kestro_backup_21071231_235959.ktro", (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
  };
  for (const auto& c : cases) {
    const SystemTime t{std::chrono::seconds(c.unix_seconds)};
    EXPECT_EQ(backup_file_name(t), c.name);
    EXPECT_EQ(dos_time_of(t), (DosTime{c.dos_date, c.dos_time})) << c.name;
  }
}

}  // namespace
}  // namespace kestro::backup
