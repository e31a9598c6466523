/*
 * These tests run the start-up erase on real files below a temporary folder and check three things
 * after each run: what is left on disk, what the sentinel then contains, and which log lines were
 * written, in order. Failures are produced by swapping single functions in an EraseFileOps copy,
 * while the other operations stay real. Several tests call apply_pending_erase repeatedly to stand
 * for successive program starts, creating files in between to play the data made since the reset.
 * The last test checks the SQLite header test on its own.
 */
#include "db/erase.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;

// Both data folders are siblings inside one temporary folder, so a path that climbs out of one of
// them still lands where a test can look for it. SetUp only makes the two folders; a test that
// wants something to erase calls populate itself.
class EraseTest : public ::testing::Test {
 protected:
  fs::path app() const { return dir_.path() / "app"; }
  fs::path local() const { return dir_.path() / "local"; }
  fs::path webview() const { return local() / "webview"; }
  fs::path webview_cache() const { return local() / "webview-cache"; }

  // Also called directly by a test that deletes both folders between its cases, so it has to work
  // more than once on the same fixture.
  void SetUp() override {
    fs::create_directories(app());
    fs::create_directories(local());
  }
  // Lays down the entries the erase deletes, plus two neighbours it has to leave alone: "models"
  // in the local folder and "credential-store" in the application folder.
  void populate() {
    for (const char* f : {"kestro.db", "kestro.db-wal", "kestro.db-shm", "kestro.db.bak"}) {
      testing::write_file(app() / f, "x");
    }
    // The nested levels make media and cache non-empty, so a removal that handles only empty
    // folders would fail on them.
    for (const char* d : {"media/a/b", "logs", "cache/c"}) fs::create_directories(app() / d);
    testing::write_file(app() / "media" / "a" / "b" / "photo.jpg", "x");
    // The window's website data and cache folders as WebKit fills them.
    fs::create_directories(webview() / "localstorage");
    fs::create_directories(webview() / "databases" / "indexeddb");
    testing::write_file(webview() / "cookies.sqlite", "x");
    fs::create_directories(webview_cache() / "WebKitCache");
    // A folder of the local data folder that is not on the list.
    fs::create_directories(local() / "models");
    // The text is a time and not the "kestro-erase-remaining" form, so this sentinel asks for the
    // whole reset.
    testing::write_file(app() / ".erase_pending", "2026-01-01T00:00:00Z");
    testing::write_file(app() / "credential-store", "kept");  // not on the list
  }

  testing::TempDir dir_;
};

// Copies the messages in the order they were logged, which lets a test compare a whole run with
// one expected list.
std::vector<std::string> messages(log::CaptureScope& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.sink().records()) out.push_back(r.message);
  return out;
}

// Everything the erase could delete is present and only the sentinel is gone, so the sentinel
// alone decides whether a start deletes.
TEST_F(EraseTest, NoSentinelDeletesAndLogsNothing) {
  populate();
  fs::remove(app() / ".erase_pending");
  log::CaptureScope capture;
  apply_pending_erase(app(), local());
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_TRUE(fs::exists(app() / "kestro.db"));
}

TEST_F(EraseTest, DeletesTheListInOrderThenTheSentinel) {
  populate();
  log::CaptureScope capture;
  apply_pending_erase(app(), local());
  // Nine deletions and the closing line. The opening warning is left out because only its
  // beginning is checked below.
  const std::vector<std::string> expected = {"[ERASE] Deleted: kestro.db",
                                             "[ERASE] Deleted: kestro.db-wal",
                                             "[ERASE] Deleted: kestro.db-shm",
                                             "[ERASE] Deleted: kestro.db.bak",
                                             "[ERASE] Deleted: media",
                                             "[ERASE] Deleted: logs",
                                             "[ERASE] Deleted: cache",
                                             "[ERASE] Deleted website data: webview",
                                             "[ERASE] Deleted website data: webview-cache",
                                             "[ERASE] Factory reset complete — starting fresh."};
  auto got = messages(capture);
  // Ten expected lines and the warning make eleven. This has to be an ASSERT: the lines below read
  // got[0] and begin() + 1, which an empty vector does not have.
  ASSERT_EQ(got.size(), expected.size() + 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got[0].rfind("[ERASE] Sentinel found", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), expected);
  EXPECT_EQ(capture.sink().records()[0].level, log::Level::kWarn);
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
  EXPECT_FALSE(fs::exists(app() / "media"));
  EXPECT_TRUE(fs::exists(app() / "credential-store"));
  EXPECT_FALSE(fs::exists(webview()));
  EXPECT_FALSE(fs::exists(webview_cache()));
  EXPECT_TRUE(fs::exists(local() / "models"));
}

// An empty sentinel asks for the whole reset too. Entries that do not exist are neither logged nor
// counted as failures, and an entry that is normally a folder is deleted even when it is a plain
// file.
TEST_F(EraseTest, SentinelAloneAndAFileNamedMedia) {
  testing::write_file(app() / ".erase_pending", "");
  testing::write_file(app() / "media", "a file, not a folder");
  log::CaptureScope capture;
  apply_pending_erase(app(), local());
  EXPECT_EQ(messages(capture).size(), 3u);  // warning, media, complete
  EXPECT_FALSE(fs::exists(app() / "media"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

TEST_F(EraseTest, AFailedDeletionKeepsTheSentinelAndTheNextStartRetries) {
  populate();
  EraseFileOps failing = real_erase_file_ops();
  // Taken before the member is replaced; the new function captures this copy and passes every
  // folder but logs on to it.
  auto real_tree = failing.remove_tree;
  failing.remove_tree = [real_tree](const fs::path& p) -> std::error_code {
    if (p.filename() == "logs") return std::make_error_code(std::errc::device_or_resource_busy);
    return real_tree(p);
  };
  {
    // The block ends this capture before the second run opens its own, so the records of the two
    // runs stay apart.
    log::CaptureScope capture;
    apply_pending_erase(app(), local(), failing);
    // The level check sits inside the loop and would pass unnoticed if no such line were logged;
    // the flag proves that one was.
    bool logged = false;
    for (const auto& r : capture.sink().records()) {
      if (r.message.rfind("[ERASE] Could not delete logs: ", 0) == 0) {
        logged = true;
        EXPECT_EQ(r.level, log::Level::kError);
      }
      EXPECT_EQ(r.message.find("Factory reset complete"), std::string::npos);
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(fs::exists(app() / ".erase_pending"));
  EXPECT_TRUE(fs::exists(app() / "logs"));
  EXPECT_FALSE(fs::exists(app() / "kestro.db"));
  EXPECT_FALSE(fs::exists(app() / "cache"));  // the ones after it still go

  log::CaptureScope capture;
  // Runs with the default operations, as if whatever held the folder had let go by the next start.
  apply_pending_erase(app(), local());
  EXPECT_FALSE(fs::exists(app() / "logs"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
  EXPECT_EQ(messages(capture).back(), "[ERASE] Factory reset complete — starting fresh.");
}

// After a partial failure the sentinel has to shrink to the failed entry. If it kept asking for
// the whole reset, the next start would delete the database the user has filled since.
TEST_F(EraseTest, ALaterStartRetriesOnlyWhatFailedAndKeepsDataMadeSince) {
  populate();
  EraseFileOps stuck_logs = real_erase_file_ops();
  auto real_tree = stuck_logs.remove_tree;
  stuck_logs.remove_tree = [real_tree](const fs::path& p) -> std::error_code {
    if (p.filename() == "logs") return std::make_error_code(std::errc::permission_denied);
    return real_tree(p);
  };

  apply_pending_erase(app(), local(), stuck_logs);
  EXPECT_FALSE(fs::exists(app() / "kestro.db"));
  EXPECT_FALSE(fs::exists(webview()));
  EXPECT_TRUE(fs::exists(app() / "logs"));
  // The remaining-list form is a marker line followed by one entry name per line, each ended by a
  // newline.
  EXPECT_EQ(testing::read_file(app() / ".erase_pending"), "kestro-erase-remaining\nlogs\n");
  EXPECT_FALSE(fs::exists(app() / ".erase_pending.tmp"));

  // The program ran on: a new database, a new snapshot and media since.
  testing::write_file(app() / "kestro.db", "rows made after the reset");
  // The new database, snapshot and media carry names that the full reset deletes, so only the
  // narrowed sentinel protects them.
  testing::write_file(app() / "kestro.db.bak", "snapshot");
  fs::create_directories(app() / "media" / "new");
  // Two starts with logs still stuck show that the list is stable: it neither grows back to the
  // full reset nor loses the entry that keeps failing.
  for (int start = 0; start < 2; ++start) {
    log::CaptureScope capture;
    apply_pending_erase(app(), local(), stuck_logs);
    EXPECT_EQ(testing::read_file(app() / "kestro.db"), "rows made after the reset");
    EXPECT_TRUE(fs::exists(app() / "kestro.db.bak"));
    EXPECT_TRUE(fs::exists(app() / "media" / "new"));
    EXPECT_EQ(testing::read_file(app() / ".erase_pending"), "kestro-erase-remaining\nlogs\n");
    const auto lines = messages(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[ERASE] Factory reset incomplete — still to delete: logs; tried again at the next start");
    EXPECT_EQ(capture.sink().records().back().level, log::Level::kError);
  }

  apply_pending_erase(app(), local());
  EXPECT_FALSE(fs::exists(app() / "logs"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
  EXPECT_EQ(testing::read_file(app() / "kestro.db"), "rows made after the reset");
}

// The sentinel cannot be settled as planned at the first start: whatever
// happens to it, no later start deletes again what that start deleted.
TEST_F(EraseTest, ASentinelThatCannotBeRewrittenOrRemovedNeverErasesDataMadeSince) {
  // Builds file operations in which the chosen steps fail: deleting logs, rewriting the sentinel,
  // removing the sentinel. The functions capture by value, so they stay valid after this lambda
  // returns.
  const auto failing_with = [](bool logs, bool rewrite, bool remove) {
    EraseFileOps ops = real_erase_file_ops();
    auto real_tree = ops.remove_tree;
    auto real_file = ops.remove_file;
    if (logs) {
      ops.remove_tree = [real_tree](const fs::path& p) -> std::error_code {
        if (p.filename() == "logs") return std::make_error_code(std::errc::device_or_resource_busy);
        return real_tree(p);
      };
    }
    if (rewrite) {
      // Writes nothing, so the old sentinel stays in place and still asks for the whole reset.
      // That is why it has to be removed in this case.
      ops.replace_file = [](const fs::path&, std::string_view) {
        return std::make_error_code(std::errc::no_space_on_device);
      };
    }
    if (remove) {
      ops.remove_file = [real_file](const fs::path& p) -> std::error_code {
        // Only the sentinel resists; the database files go through the same function and are
        // really deleted.
        if (p.filename() == ".erase_pending") return std::make_error_code(std::errc::read_only_file_system);
        return real_file(p);
      };
    }
    return ops;
  };
  // In the first case logs remains but the list cannot be written, so the sentinel must be gone.
  // In the second the sentinel cannot be removed, so it is cut down to the marker line, which
  // names no entry.
  struct Case {
    std::string name;
    EraseFileOps ops;
    std::optional<std::string> sentinel_after;  // nothing: removed
    std::string last_line;
  } cases[] = {
      {"a deletion fails and the rewrite fails: the sentinel goes", failing_with(true, true, false), std::nullopt,
       "[ERASE] Factory reset incomplete — still to delete: logs; tried again at the next start"},
      {"everything deleted but the sentinel stays: it names nothing", failing_with(false, false, true),
       "kestro-erase-remaining\n", "[ERASE] Factory reset complete — starting fresh."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app());
    fs::remove_all(local());
    // remove_all took the two folders themselves, so they are made again before populate fills
    // them.
    SetUp();
    populate();
    {
      log::CaptureScope capture;
      apply_pending_erase(app(), local(), c.ops);
      EXPECT_EQ(messages(capture).back(), c.last_line);
    }
    EXPECT_FALSE(fs::exists(app() / "kestro.db"));
    EXPECT_FALSE(fs::exists(webview()));
    if (c.sentinel_after) {
      EXPECT_EQ(testing::read_file(app() / ".erase_pending"), *c.sentinel_after);
    } else {
      EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
    }

    // Data made after the first start survives the next two.
    testing::write_file(app() / "kestro.db", "rows made after the reset");
    fs::create_directories(app() / "media" / "new");
    fs::create_directories(webview() / "localstorage");
    // These starts use the real operations, so nothing but the state of the sentinel keeps the new
    // data from being deleted.
    for (int start = 0; start < 2; ++start) {
      apply_pending_erase(app(), local());
      EXPECT_EQ(testing::read_file(app() / "kestro.db"), "rows made after the reset");
      EXPECT_TRUE(fs::exists(app() / "media" / "new"));
      EXPECT_TRUE(fs::exists(webview() / "localstorage"));
    }
  }
}

// The names in a sentinel are matched against the fixed list and never used as paths. Of the four
// here only "cache" is on the list; the others delete nothing and do not count as left over, so
// the sentinel still goes.
TEST_F(EraseTest, ASentinelNamesOnlyEntriesOfTheList) {
  populate();
  // A sibling of the application folder, which is exactly where "../elsewhere" would lead if it
  // were joined to that folder.
  fs::create_directories(dir_.path() / "elsewhere");
  testing::write_file(app() / ".erase_pending",
                      "kestro-erase-remaining\n../elsewhere\n/etc\nwebview:../../../app/kestro.db\ncache\n");
  apply_pending_erase(app(), local());
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere"));
  EXPECT_TRUE(fs::exists(app() / "kestro.db"));
  EXPECT_FALSE(fs::exists(app() / "cache"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

TEST(PlaintextHeader, OnlyTheFullSixteenByteHeaderIsPlaintext) {
  testing::TempDir dir;
  // The length is needed: without it the string would end at the zero byte and hold 15 characters,
  // one short of the header.
  const std::string header("SQLite format 3\0", 16);
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool plaintext;
  };
  const Case cases[] = {
      {"exact", header, true},
      {"longer", header + "rest of page", true},
      {"fifteen", header.substr(0, 15), false},
      {"empty", std::string(), false},
      {"missing", std::nullopt, false},
      {"other sixteenth byte", header.substr(0, 15) + "X", false},
      {"encrypted", std::string(4096, '\x9c'), false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    // Without content no file is created, which gives the "missing" case; an empty string creates
    // a file of zero bytes.
    if (c.content) testing::write_file(p, *c.content);
    EXPECT_EQ(is_plaintext_database(p), c.plaintext) << c.name;
  }
  EXPECT_FALSE(is_plaintext_database(dir.path()));  // a folder reads nothing
}

}  // namespace
}  // namespace kestro::db
