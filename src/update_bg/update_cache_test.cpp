/*
 * Exercises the package cache and the result file on real files in temporary folders. Packages are
 * made by package_bytes, which supplies a valid magic and filler, so one property at a time can be
 * spoiled. File modes, folder listings and the sha256sum program give a view of the outcome that
 * does not depend on the code under test. Several expectations pin whole error texts, including
 * the system's own wording for a missing file.
 */
#include "update_bg/update_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::update_bg {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A zstd frame's magic, then anything.
std::string package_bytes(std::size_t size, char fill = 'p') {
  // Sized in two steps: filler goes in after the four magic bytes, then the second resize cuts
  // sizes below four. A size of 7 gives the magic and three filler bytes, one short of the least
  // package.
  std::string bytes = "\x28\xB5\x2F\xFD";
  bytes.resize(std::max<std::size_t>(size, 4), fill);
  bytes.resize(size);
  return bytes;
}

// An independent digest to compare with: the program prints 64 hexadecimal digits before the file
// name, and only those are kept.
std::string sha256sum(const fs::path& file) {
  const testing::ProgramRun run = testing::run_program("/usr/bin/sha256sum", {file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, 64);
}

// Uses lstat so that a link would be judged by itself, and masks off the file type to leave the
// permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(UpdateCacheTest, VersionsFormTheKeptFileName) {
  EXPECT_EQ(msi_file_name("1.2.3").value_or("refused"), "KESTRO_1.2.3_x86_64.tar.zst");
  EXPECT_EQ(msi_file_name("0.2.0-beta.1").value_or("refused"), "KESTRO_0.2.0-beta.1_x86_64.tar.zst");
  EXPECT_EQ(msi_file_name("0.2.0-RC").value_or("refused"), "KESTRO_0.2.0-RC_x86_64.tar.zst");
  // Covers an empty version, separators of both kinds, a space, an underscore, a plus sign and a
  // non-ASCII letter; each must give the same text.
  for (std::string_view bad : {"1.2.3+x", "a b", "a/b", "a_b", "", "1.2\\3", "1.2.\xc3\xa9"}) {
    auto name = msi_file_name(bad);
    ASSERT_FALSE(name) << bad;
    EXPECT_EQ(name.error().message, kUnexpectedVersion) << bad;
  }
}

TEST(UpdateCacheTest, LocationsLieInThePrivateRuntimeFolder) {
  TempDir home;
  // Points the runtime folder at the temporary one for this test, so the real folder of the user
  // is not touched.
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", home.path().string());
  EXPECT_EQ(update_cache_dir().value_or(""), home / "kestro" / "kestro-update");
  EXPECT_EQ(install_result_file().value_or(""), home / "kestro" / "kestro-update-result.txt");
  // Asking for the locations has already created the folder "kestro", with access for its owner
  // only.
  EXPECT_EQ(mode_of(home / "kestro"), 0700u);
}

// One package is stored first, so that each refusal can be shown to leave it alone and a later
// success to replace it.
TEST(UpdateCacheTest, StoreKeepsOneFileAndRefusedPackagesTouchNothing) {
  TempDir tmp;
  const fs::path cache = tmp / "kestro-update";
  const std::string old_bytes = package_bytes(100, 'a');
  auto old_kept = store_downloaded_msi(cache, "1.2.0", old_bytes);
  ASSERT_TRUE(old_kept) << old_kept.error().message;
  EXPECT_EQ(old_kept->path, cache / "KESTRO_1.2.0_x86_64.tar.zst");
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(old_kept->path), 0600u);

  // Refusals: too short, no zstd magic, a bad version. The kept file stays.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {package_bytes(7), std::string(kNotAPackage)},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), std::string(kNotAPackage)},
      {"PK\x03\x04" + std::string(40, 'z'), std::string(kNotAPackage)},
  };
  // The first entry has the right magic but only 7 bytes; the other two are long enough and start
  // with foreign bytes.
  for (const auto& [bytes, text] : refused) {
    auto kept = store_downloaded_msi(cache, "1.3.0", bytes);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, text);
    EXPECT_EQ(names_in(cache), std::vector<std::string>{"KESTRO_1.2.0_x86_64.tar.zst"});
  }
  // The package itself is good here, so the refusal can only come from the version.
  auto bad_version = store_downloaded_msi(cache, "1.3.0+x", package_bytes(100));
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().message, kUnexpectedVersion);
  // The old file is not merely still there: its content matches the digest returned when it was
  // stored.
  EXPECT_TRUE(verify_cached_msi(old_kept->path, old_kept->sha256));

  // A newer package replaces the older one.
  auto new_kept = store_downloaded_msi(cache, "1.3.0", package_bytes(200, 'b'));
  ASSERT_TRUE(new_kept);
  EXPECT_EQ(names_in(cache), std::vector<std::string>{"KESTRO_1.3.0_x86_64.tar.zst"});
  EXPECT_TRUE(verify_cached_msi(new_kept->path, new_kept->sha256));

  // A folder in the way of the cache that cannot be made.
  testing::write_file(tmp / "blocker", "x");
  // The parent of the cache folder is a regular file, so the folder cannot be created. Just the
  // prefix is checked, as the rest is the text of the underlying error.
  auto blocked = store_downloaded_msi(tmp / "blocker" / "kestro-update", "1.3.0", package_bytes(100));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("temp folder: ")) << blocked.error().message;
}

TEST(UpdateCacheTest, DigestsMatchSha256sumAcrossTheBufferEdge) {
  TempDir tmp;
  // The sizes are the smallest package, exactly one read buffer of 1 MiB, and one byte more, which
  // needs a second read that brings a single byte.
  for (std::size_t size : {std::size_t{8}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    std::string bytes = package_bytes(size);
    // Varied content makes a lost or repeated block change the digest, which uniform filler could
    // hide. Starting at 4 spares the magic, without which the store would refuse the bytes.
    for (std::size_t i = 4; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 7);
    auto kept = store_downloaded_msi(tmp / "kestro-update", "1.0.0", bytes);
    ASSERT_TRUE(kept);
    const std::string expected = sha256sum(kept->path);
    EXPECT_EQ(to_hex(std::span<const std::uint8_t>(kept->sha256)), expected) << size;
    auto read_back = file_sha256(kept->path);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, kept->sha256) << size;
  }
}

TEST(UpdateCacheTest, AKeptFileChangedCutOrGoneFailsItsCheck) {
  TempDir tmp;
  const fs::path cache = tmp / "kestro-update";
  // One way to damage a stored file, as a function on its path, with the refusal it must cause.
  struct Case {
    const char* what;
    void (*harm)(const fs::path&);
    std::string expected;  // the whole text, or its start when it ends in "("
  };
  const std::vector<Case> cases = {
      {"last byte changed",
       [](const fs::path& p) {
         std::string b = testing::read_file(p);
         // Flips the lowest bit of the last byte, turning 'p' into 'q'. Size and header stay
         // right, so the digest alone can reveal the change.
         b.back() ^= 1;
         testing::write_file(p, b);
       },
       std::string(kChangedOnDisk)},
      {"cut to 4 bytes", [](const fs::path& p) { fs::resize_file(p, 4); },
       "the downloaded update is gone (failed to fill whole buffer)"},
      {"deleted", [](const fs::path& p) { fs::remove(p); },
       "the downloaded update is gone (No such file or directory)"},
      {"replaced by a link to a good copy",
       [](const fs::path& p) {
         // The link leads to identical bytes, so a check that followed it would succeed; the
         // refusal has to come from opening without following links.
         fs::copy_file(p, p.string() + ".copy");
         fs::remove(p);
         fs::create_symlink(p.string() + ".copy", p);
       },
       "the downloaded update is gone ("},
  };
  for (const auto& c : cases) {
    // Storing again empties the folder, so each case starts from a fresh file without links or
    // copies left by the one before.
    auto kept = store_downloaded_msi(cache, "1.0.0", package_bytes(64));
    ASSERT_TRUE(kept);
    c.harm(kept->path);
    Status verified = verify_cached_msi(kept->path, kept->sha256);
    ASSERT_FALSE(verified) << c.what;
    // An expectation ending in an open bracket is a prefix; the system's text for the refused link
    // is left unpinned.
    if (c.expected.ends_with("(")) {
      EXPECT_TRUE(verified.error().message.starts_with(c.expected)) << c.what << ": " << verified.error().message;
    } else {
      EXPECT_EQ(verified.error().message, c.expected) << c.what;
    }
  }
}

// Checks the returned code and the fate of the file separately: success codes and text that is no
// number give nothing but still use the file up, while invalid UTF-8 leaves it where it is.
TEST(UpdateCacheTest, ResultFileGivesTheCodeOfAFailedInstallOnly) {
  TempDir tmp;
  const fs::path file = tmp / "kestro-update-result.txt";
  struct Case {
    std::string content;
    std::optional<std::int32_t> code;
    bool deleted;
  };
  // The numbers around the 32-bit edge differ: -2147483648 fits and is returned, 2147483648 is one
  // too large and gives none.
  const std::vector<Case> cases = {
      {"1603\n", 1603, true},
      {" 3010 ", std::nullopt, true},
      {"0", std::nullopt, true},
      {"1641", std::nullopt, true},
      {"-1", -1, true},
      {"+5", 5, true},
      {"x", std::nullopt, true},
      {"-", std::nullopt, true},
      {"", std::nullopt, true},
      {"2147483648", std::nullopt, true},
      {"-2147483648", INT32_MIN, true},
      {"+-5", std::nullopt, true},
      {"16 03", std::nullopt, true},
      {"\xff\xfe"
       "1603",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.content);
    EXPECT_EQ(take_last_install_result(file), c.code) << c.content;
    EXPECT_EQ(fs::exists(file), !c.deleted) << c.content;
    // Clears away the file that a case expects to remain; where it is already gone, the call does
    // nothing.
    fs::remove(file);
  }
  // With no file at all, the usual state when no installation failed, there is no code and no
  // error.
  EXPECT_EQ(take_last_install_result(file), std::nullopt);
}

TEST(UpdateCacheTest, ClearingRemovesTheFolderAndIgnoresItsAbsence) {
  TempDir tmp;
  auto kept = store_downloaded_msi(tmp / "kestro-update", "1.0.0", package_bytes(64));
  ASSERT_TRUE(kept);
  clear_update_cache(tmp / "kestro-update");
  EXPECT_FALSE(fs::exists(tmp / "kestro-update"));
  // The second call finds no folder and must return quietly, since a first store also clears
  // before anything exists.
  clear_update_cache(tmp / "kestro-update");
}

}  // namespace
}  // namespace kestro::update_bg
