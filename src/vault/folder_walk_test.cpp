/*
 * Runs walk_folder over real directory trees built in temporary directories and compares what it
 * lists. Most tests collect entries through walk_all, whose visitor never stops the walk; those
 * about stopping or about changes during the walk pass their own visitor. Siblings come in
 * whatever order the system lists them, so the checks either ignore order or compare only
 * positions that the depth-first rule fixes.
 */
#include "vault/folder_walk.h"

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// An ofstream does not create missing directories, so the parents are made first.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Each entry is copied, because the reference handed to the visitor is to a local of the walk that
// is gone after the call.
std::vector<WalkEntry> walk_all(const std::string& folder, std::size_t depth) {
  std::vector<WalkEntry> out;
  walk_folder(folder, depth, [&](const WalkEntry& entry) {
    out.push_back(entry);
    return true;
  });
  return out;
}

std::vector<std::string> paths_of(const std::vector<WalkEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// "d1/d2/.../dN" below the folder.
fs::path nested(std::size_t n) {
  // Starts empty, so the result is relative, as nested(2) = "d1/d2", and can be appended to a
  // root; an absolute path would replace the root instead.
  fs::path p;
  for (std::size_t i = 1; i <= n; ++i) p /= "d" + std::to_string(i);
  return p;
}

TEST(WalkFolder, ReachesTheDepthLimitAndNoFurther) {
  testing::TempDir dir;
  touch(dir.path() / nested(9) / "deep.txt");     // depth 10
  touch(dir.path() / nested(10) / "deeper.txt");  // depth 11
  const std::string root = dir.path().string();
  const auto entries = walk_all(root, 10);
  const auto paths = paths_of(entries);
  EXPECT_THAT(paths, Contains(root + "/" + (nested(9) / "deep.txt").string()));
  EXPECT_THAT(paths, Contains(root + "/" + nested(10).string()));  // listed, not opened
  EXPECT_THAT(paths, Not(Contains(root + "/" + (nested(10) / "deeper.txt").string())));
  for (const auto& e : entries) {
    EXPECT_LE(e.depth, 10u);
    // Counts the slashes after the root: root + "/d1/d2" has two, and its depth is 2. This relies
    // on the root text having no trailing slash.
    EXPECT_EQ(static_cast<std::size_t>(std::count(e.path.begin() + root.size(), e.path.end(), '/')), e.depth) << e.path;
  }
}

TEST(WalkFolder, ListsEachDirectoryBeforeItsContentsAndHiddenEntriesToo) {
  testing::TempDir dir;
  touch(dir / "a" / "b" / ".hidden");
  touch(dir / ".config" / "x.md");
  const std::string root = dir.path().string();
  const auto paths = paths_of(walk_all(root, 10));
  // The position of an entry in the listing; a path that was not listed gets paths.size().
  const auto at = [&](const std::string& rel) {
    return std::find(paths.begin(), paths.end(), root + "/" + rel) - paths.begin();
  };
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_LT(at("a"), at("a/b"));
  EXPECT_LT(at("a/b"), at("a/b/.hidden"));
  EXPECT_LT(at(".config"), at(".config/x.md"));
  // Depth first: a directory's whole subtree comes before its next sibling.
  if (at("a") < at(".config")) {
    // The subtree of "a" is three entries (a, a/b, a/b/.hidden), so the sibling follows at + 3.
    // The subtree of ".config" is two, hence + 2 in the other branch.
    EXPECT_EQ(at(".config"), at("a") + 3);
  } else {
    EXPECT_EQ(at("a"), at(".config") + 2);
  }
}

TEST(WalkFolder, ListsLinksButNeverFollowsThemIntoDirectories) {
  testing::TempDir dir;
  testing::TempDir outside;
  touch(outside / "inner.txt");
  touch(outside / "target.txt");
  fs::create_directories(dir / "folder");
  fs::create_directory_symlink(outside.path(), dir / "folder" / "linked-dir");
  fs::create_symlink(outside / "target.txt", dir / "folder" / "linked-file.txt");
  // This link leads back to the folder that holds it. Followed, it would list the same entries
  // again at each level down to the depth limit.
  fs::create_directory_symlink(dir / "folder", dir / "folder" / "loop");
  const std::string root = (dir / "folder").string();
  // Each link appears once as an entry, and nothing from behind it, such as inner.txt, appears.
  EXPECT_THAT(paths_of(walk_all(root, 10)),
              ::testing::UnorderedElementsAre(root + "/linked-dir", root + "/linked-file.txt", root + "/loop"));
}

TEST(WalkFolder, JoinsTheFolderTextAsGivenAndStopsWhenAsked) {
  testing::TempDir dir;
  touch(dir / "one" / "a.txt");
  touch(dir / "two.txt");
  // A trailing "/" is not doubled; anything else in the text stays as it is.
  const std::string with_slash = dir.path().string() + "/";
  for (const auto& p : paths_of(walk_all(with_slash, 10))) EXPECT_EQ(p.find("//"), std::string::npos) << p;
  // This text names the temporary directory by way of "one/..". Every path must still begin with
  // it unresolved, which rfind at position 0 tests.
  const std::string dotted = (dir / "one" / "..").string();
  for (const auto& p : paths_of(walk_all(dotted, 10))) EXPECT_EQ(p.rfind(dotted + "/", 0), 0u) << p;

  std::size_t seen = 0;
  // The visitor answers true for the first entry (1 < 2) and false for the second. The tree has
  // three entries, so a walk that went on would make seen 3.
  walk_folder(dir.path().string(), 10, [&](const WalkEntry&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2u);
  // A depth of 0 lists nothing even though the folder has entries. On the next line, a missing
  // folder gives an empty list and not an error.
  EXPECT_TRUE(walk_all(dir.path().string(), 0).empty());
  EXPECT_TRUE(walk_all((dir / "missing").string(), 10).empty());
}

TEST(WalkFolder, PassesOverADirectoryThatVanishesBeforeItIsOpened) {
  testing::TempDir dir;
  touch(dir / "gone" / "inside.txt");
  touch(dir / "kept" / "inside.txt");
  const std::string root = dir.path().string();
  std::vector<std::string> paths;
  walk_folder(root, 10, [&](const WalkEntry& entry) {
    paths.push_back(entry.path);
    // Removed after it is listed, before the walk opens it.
    if (entry.path == root + "/gone") fs::remove_all(entry.path);
    return true;
  });
  // "gone" is listed because the visitor sees a directory before the walk opens it; its file is
  // not. "kept" is walked in full whichever of the two comes first.
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(root + "/gone", root + "/kept", root + "/kept/inside.txt"));
}

TEST(WalkFolder, PassesOverADirectoryItCannotOpen) {
  // Permission bits do not keep root out, so the directory would be opened and the expectation
  // below would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every directory";
  testing::TempDir dir;
  touch(dir / "closed" / "secret.txt");
  touch(dir / "open.txt");
  // Without permissions the directory's contents cannot be listed, but its own name comes from
  // reading the parent, so "/closed" is still expected.
  fs::permissions(dir / "closed", fs::perms::none);
  const std::string root = dir.path().string();
  const auto paths = paths_of(walk_all(root, 10));
  // Access is given back before the check, so that the contents can be deleted again whatever its
  // result.
  fs::permissions(dir / "closed", fs::perms::owner_all);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(root + "/closed", root + "/open.txt"));
}

}  // namespace
}  // namespace kestro::vault
