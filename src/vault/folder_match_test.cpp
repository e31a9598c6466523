/*
 * Checks the folder rule in memory and against a migrated database, then path_present and
 * purge_stale_documents from vault/purge.h. Each test that needs files or a database makes them in
 * its own temporary directory, so the tests do not depend on each other's order. Only the
 * agreement test reuses one database, for all its cases in turn.
 */
#include "vault/folder_match.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "vault/purge.h"

namespace kestro::vault {
namespace {

TEST(FolderMatch, KeyKeepsAllButBackslashesAndPrefixEndsInOneSlash) {
  EXPECT_EQ(folder_match("C:\\docs\\"), (FolderMatch{"C:/docs/", "C:/docs/"}));
  EXPECT_EQ(folder_match("/data/docs///"), (FolderMatch{"/data/docs///", "/data/docs/"}));
  // Only trailing slashes are trimmed: the double slash inside and the capital letter stay in both
  // texts.
  EXPECT_EQ(folder_match("/Data//x"), (FolderMatch{"/Data//x", "/Data//x/"}));
  // Trimming leaves nothing of the root, and the slash added back gives "/" and not "//", which
  // "/etc/hosts" would not begin with.
  EXPECT_EQ(folder_match("/"), (FolderMatch{"/", "/"}));
}

// Each case is checked twice: in memory and by the SQL count over a vault
// holding that one document, so the two forms of the rule cannot drift.
TEST(FolderMatch, InMemoryAndSqlAgreeOnEveryCase) {
  struct Case {
    std::string folder;
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {"/data/docs", "/data/docs/a", true},
      {"/data/docs", "/data/docs/sub/b", true},
      {"/data/docs/", "/data/docs/sub/b", true},
      {"/data/docs", "/data/docs", true},
      {"/data/docs", "/data/docs2/c", false},
      {"/data/docs", "/data/doc", false},
      {"C:/docs", "C:\\docs\\x.pdf", true},
      {"C:\\docs\\", "C:/docs/x.pdf", true},
      {"C:\\docs", "C:\\docs2\\x.pdf", false},
      // The wildcards of a LIKE pattern match nothing but themselves.
      {"/data/my_docs", "/data/myXdocs/a", false},
      {"/data/my_docs", "/data/my_docs/a", true},
      {"/data/100%", "/data/100abc/a", false},
      {"/data/100%", "/data/100%/a", true},
      // Case counts, ASCII and beyond.
      {"/home/u/Docs", "/home/u/docs/a", false},
      {"/home/u/Ärger", "/home/u/ärger/a", false},
      {"/home/u/Ärger", "/home/u/Ärger/a", true},
      {"/", "/etc/hosts", true},
  };
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "match.db");
  ASSERT_TRUE(pool);
  auto connection = pool->acquire();
  ASSERT_TRUE(connection);
  for (const Case& c : cases) {
    // Names the folder and path in a failure message, since every case fails on the same lines.
    SCOPED_TRACE(c.folder + " / " + c.path);
    const FolderMatch match = folder_match(c.folder);
    EXPECT_EQ(folder_contains(match, c.path), c.inside);
    // Must come before the insert: a document left from an earlier case could be counted too,
    // while the check below expects exactly 0 or 1.
    ASSERT_TRUE((*connection)->execute("DELETE FROM documents"));
    ASSERT_TRUE((*connection)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'f')", c.path));
    // A failed query becomes -1, which equals neither expected count, so an error cannot pass for
    // "outside".
    EXPECT_EQ(count_live_folder_documents(*pool, match).value_or(-1), c.inside ? 1 : 0);
  }
}

TEST(PathPresent, FilesDirectoriesAndLinksToThemArePresentAnythingElseIsNot) {
  testing::TempDir dir;
  const auto file = dir / "file.txt";
  std::ofstream(file) << "x";
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(file, dir / "link");
  // The target "gone" is never created. The link itself exists, so the false answer expected for
  // it shows that presence is judged by what a link leads to.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(path_present(file.string()));
  EXPECT_TRUE(path_present((dir / "sub").string()));
  EXPECT_TRUE(path_present((dir / "link").string()));
  EXPECT_FALSE(path_present((dir / "dangling").string()));
  EXPECT_FALSE(path_present((dir / "missing").string()));
  EXPECT_FALSE(path_present(""));
  // A NUL byte would otherwise cut the path down to the folder, which exists.
  EXPECT_FALSE(path_present(dir.path().string() + std::string(1, '\0') + "x"));
}

TEST(PurgeStaleDocuments, AnUnreadableVaultPurgesNothing) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "closed.db");
  ASSERT_TRUE(pool);
  {
    // The inner scope ends the use of this connection before the pool is closed below.
    auto c = pool->acquire();
    // Nothing exists at this path, so the document is a stale one. The 0 expected below then comes
    // from the closed pool and not from a lack of anything to purge.
    ASSERT_TRUE((*c)->execute("INSERT INTO documents (source_path, filename) VALUES ('/nowhere/x', 'x')"));
  }
  pool->close();
  // The capture has to be in place before the purge runs, because the last check looks for the
  // purge's tag in the captured text and expects none.
  log::CaptureScope capture;
  EXPECT_EQ(purge_stale_documents(*pool), 0u);
  EXPECT_EQ(capture.sink().text().find("[vault_purge_stale]"), std::string::npos);
}

}  // namespace
}  // namespace kestro::vault
