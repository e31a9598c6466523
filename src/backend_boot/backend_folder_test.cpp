/*
 * Checks the BLAKE3 digest against `b3sum` and runs the unpacking of the backend archive on
 * temporary folders. The preparation test reads the archive from the build's resources, while the
 * extraction tests build small zips with `make_zip` and pass the bytes straight to
 * `extract_backend_archive`. Each test makes its own `TempDir` and looks at what is left on disk,
 * because a returned error alone does not show that nothing was written.
 */
#include "backend_boot/backend_folder.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "tests/support/digest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_zip.h"

namespace kestro::backend_boot {
namespace {

namespace fs = std::filesystem;
using testing::b3sum;
using testing::make_zip;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::ZipEntry;

// A directory iterator gives its entries in no fixed order, so the names are sorted to compare
// with a literal list. A link is listed by its own name even when its target is gone. A missing
// `dir` makes the iterator throw, which fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackendFolderTest, DigestMatchesB3sumAcrossChunkSizes) {
  TempDir dir;
  // The sizes sit around BLAKE3's 1024-byte chunk: empty, one byte, one under, exact, one over,
  // two full chunks, then 65543 bytes (64 chunks and 7 bytes) and a million (976 chunks and 576
  // bytes).
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 65536u + 7u, 1000000u}) {
    std::string data(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1024, so neighbouring chunks
    // differ and swapped chunks would change the digest. Index 0 gives 7, index 8 gives 255 % 251
    // = 4.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + 7) % 251);
    write_file(dir / "data", data);
    EXPECT_EQ(blake3_hex(data), b3sum(dir / "data")) << size;
  }
}

TEST(BackendFolderTest, BackendZipIsUnpackedOnceIntoItsDigestFolderAndAgainWhenIncomplete) {
  TempDir app_data;
  const fs::path zip = testing::build_bin_dir() / "resources" / kBackendArchiveName;
  const std::string digest = b3sum(zip);

  auto first = prepare_backend_folder(zip, app_data.path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->extracted);
  // The folder name carries only the first 16 characters of the digest; `.complete` holds the
  // whole of it.
  EXPECT_EQ(first->dir, app_data / ("app-backend-" + digest.substr(0, 16)));
  EXPECT_EQ(read_file(first->dir / ".complete"), digest);
  EXPECT_TRUE(fs::is_regular_file(first->dir / "index.js"));
  EXPECT_TRUE(fs::is_directory(first->dir / "drizzle_sqlite"));

  auto second = prepare_backend_folder(zip, app_data.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->extracted);
  EXPECT_EQ(second->dir, first->dir);

  // `.complete` stays behind with the right digest, so this shows that the marker alone is not
  // enough: a missing `index.js` forces a new extraction into the same folder.
  fs::remove(first->dir / "index.js");
  auto third = prepare_backend_folder(zip, app_data.path());
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->extracted);
  EXPECT_EQ(third->dir, first->dir);
  EXPECT_TRUE(fs::is_regular_file(first->dir / "index.js"));

  auto missing = prepare_backend_folder(app_data / "none.zip", app_data.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
}

TEST(BackendFolderTest, EntriesThatWouldWriteOutsideFailTheExtraction) {
  using K = ZipEntry::Kind;
  // The offending entry is last in each case, so the trace below names it, and a good entry before
  // it must not turn the result into a success. In `lib/../../evil` the first `..` cancels `lib`,
  // which leaves `../evil`.
  const std::vector<std::vector<ZipEntry>> cases = {
      {{"index.js", "ok"}, {"../evil", "x"}},
      {{"lib/../../evil", "x"}},
      {{"/tmp/kestro-absolute-evil", "x"}},
      {{"evil", "", K::kSymlink, "../outside"}},
      {{"index.js", "ok"}, {"lib/", "", K::kFolder}, {"lib/evil", "", K::kSymlink, "/etc"}},
  };
  for (const auto& entries : cases) {
    SCOPED_TRACE(entries.back().name + " kind " + std::to_string(static_cast<int>(entries.back().kind)));
    TempDir root;
    // Seen from `dir`, the link target `../outside` is this folder, so a link that got through
    // would lead to a real place.
    fs::create_directories(root / "outside");
    const fs::path dir = root / "app-backend-0123456789abcdef";
    const std::string zip = make_zip(entries);
    ASSERT_FALSE(zip.empty());
    Status s = extract_backend_archive(zip, dir);
    EXPECT_FALSE(s.has_value());
    // An escaped `../evil` would be a third name here. The list also requires that the target
    // folder exists after the failure.
    EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"app-backend-0123456789abcdef", "outside"}));
    EXPECT_TRUE(names_in(root / "outside").empty());
    EXPECT_FALSE(fs::exists("/tmp/kestro-absolute-evil"));
    // `symlink_status` looks at the link itself; a plain `exists` follows it and would miss a link
    // whose target is absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "evil")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "lib" / "evil")));
  }
  TempDir root;
  EXPECT_FALSE(extract_backend_archive("not a zip at all", root / "x").has_value());
}

TEST(BackendFolderTest, LinksAlreadyInTheFolderAreNeverWrittenThrough) {
  TempDir root;
  fs::create_directories(root / "outside");
  write_file(root / "outside" / "target.js", "outside");
  const fs::path dir = root / "app-backend-0123456789abcdef";
  fs::create_directories(dir);
  // A file position held by a link: the link is replaced, its target kept.
  fs::create_symlink(root / "outside" / "target.js", dir / "index.js");
  const std::string zip = make_zip(
      {{"index.js", "inside"}, {"drizzle_sqlite/", "", ZipEntry::Kind::kFolder}, {"drizzle_sqlite/0001.json", "{}"}});
  ASSERT_TRUE(extract_backend_archive(zip, dir).has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "index.js"));
  EXPECT_EQ(read_file(dir / "index.js"), "inside");
  EXPECT_EQ(read_file(root / "outside" / "target.js"), "outside");
  EXPECT_EQ(read_file(dir / "drizzle_sqlite" / "0001.json"), "{}");

  // A folder position held by a link: the extraction fails before writing.
  fs::remove_all(dir / "drizzle_sqlite");
  // Writing through this link would put `0001.json` beside `target.js`, where the listing below
  // would show it.
  fs::create_directory_symlink(root / "outside", dir / "drizzle_sqlite");
  EXPECT_FALSE(extract_backend_archive(zip, dir).has_value());
  EXPECT_EQ(names_in(root / "outside"), (std::vector<std::string>{"target.js"}));
}

TEST(BackendFolderTest, OnlyEarlierExtractionFoldersAreRemoved) {
  TempDir app_data;
  TempDir elsewhere;
  write_file(elsewhere / "kept", "x");
  // Each folder has contents, so removal must be recursive. The bare `app-backend` and
  // `app-backend-` count as earlier extractions too; `app-backend-keep` fits the pattern and
  // survives only as the folder passed in.
  for (const char* name : {"app-backend-aaaa", "app-backend-", "app-backend", "app-backend-keep"}) {
    fs::create_directories(app_data / name / "sub");
    write_file(app_data / name / "sub" / "f", "x");
  }
  // From here on come the near misses that must stay: a file and a link with fitting names, a
  // folder whose name goes on without the dash, and an unrelated folder.
  write_file(app_data / "app-backend-y", "a file");
  fs::create_directory_symlink(elsewhere.path(), app_data / "app-backend-l");
  fs::create_directories(app_data / "app-backendx");
  fs::create_directories(app_data / "logs");

  remove_old_backend_extractions(app_data.path(), app_data / "app-backend-keep");
  EXPECT_EQ(names_in(app_data.path()),
            (std::vector<std::string>{"app-backend-keep", "app-backend-l", "app-backend-y", "app-backendx", "logs"}));
  // Removal that followed `app-backend-l` would have emptied this folder.
  EXPECT_EQ(names_in(elsewhere.path()), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace kestro::backend_boot
