/*
 * Resolves the program's folders inside temporary directories and compares them with exact paths,
 * modes and owners. The path functions read the environment at each call, so a scope's variables
 * must be in place before the call under test. The runtime-folder tests go on from the plain case
 * to names taken by symbolic links, then to ensure_private_dir on its own.
 */
#include "shell/app_handle_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::shell {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(AppPaths, FollowTheXdgVariablesAndFallBackToHome) {
  TempDir tmp;
  {
    ScopedEnv home("HOME", (tmp / "home").string());
    ScopedEnv data("XDG_DATA_HOME", (tmp / "data").string());
    ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
    EXPECT_EQ(*app_data_dir(), tmp / "data" / "com.kestro.desktop");
    EXPECT_EQ(*local_data_dir(), tmp / "cache" / "com.kestro.desktop");
  }
  {
    // Unset, empty and relative values all mean "not set".
    ScopedEnv home("HOME", (tmp / "home").string());
    // A relative XDG path is passed over rather than joined to the working folder, so the result
    // lies under HOME.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv cache("XDG_CACHE_HOME", "");
    EXPECT_EQ(*app_data_dir(), tmp / "home" / ".local/share" / "com.kestro.desktop");
    EXPECT_EQ(*local_data_dir(), tmp / "home" / ".cache" / "com.kestro.desktop");
  }
  {
    // With neither variable there is nothing to build the default from, and the result is an error
    // instead of a guessed path.
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_FALSE(app_data_dir().has_value());
  }
  auto exe = executable_dir();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to its own binary: the executable must be named shell_test and lie directly in
  // the returned folder.
  EXPECT_TRUE(fs::exists(*exe / "shell_test"));
}

TEST(AppPaths, RuntimeFolderIsCreatedPrivate) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    auto dir = runtime_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_EQ(*dir, tmp / "kestro");
    // lstat does not follow a final symbolic link, so a link to a folder would fail the S_ISDIR
    // check below.
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto dir = runtime_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    // Without XDG_RUNTIME_DIR the user id becomes part of the name, because TMPDIR may be shared:
    // uid 1000 gives kestro-1000.
    EXPECT_EQ(*dir, tmp / ("kestro-" + std::to_string(::geteuid())));
  }
}

TEST(AppPaths, RuntimeFolderFallsBackToTheCacheFolderWhenItsNameIsTaken) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  fs::create_directory(tmp / "shared");
  fs::create_directory(tmp / "theirs");
  // The link leads to a real folder this user owns, so only a check of the link itself can turn it
  // down.
  fs::create_directory_symlink(tmp / "theirs", tmp / "shared" / ("kestro-" + std::to_string(::geteuid())));
  fs::create_directory(tmp / "xdg");
  fs::create_directory_symlink(tmp / "theirs", tmp / "xdg" / "kestro");
  const struct {
    const char* name;
    std::optional<std::string> xdg_runtime;
  } cases[] = {
      {"a link in place of the folder in TMPDIR", std::nullopt},
      {"a link in place of the folder in XDG_RUNTIME_DIR", (tmp / "xdg").string()},
  };
  // The first round creates the cache fallback and the second finds it there, so creation and
  // reuse are both covered.
  for (const auto& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.xdg_runtime);
    ScopedEnv tmpdir("TMPDIR", (tmp / "shared").string());
    ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
    auto dir = runtime_dir();
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().message;
    EXPECT_EQ(*dir, tmp / "cache" / "kestro-runtime") << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Nothing may have been created through either link.
  EXPECT_TRUE(fs::is_empty(tmp / "theirs"));
  // Neither folder to be had: both reasons.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", (tmp / "shared").string());
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "theirs").string());
  // The target does not exist, so this link dangles: following it would report a missing folder,
  // while the name itself is taken.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "theirs" / "kestro-runtime");
  auto none = runtime_dir();
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message.find("kestro-runtime"), std::string::npos) << none.error().message;
}

TEST(AppPaths, RuntimeFolderRefusesLinksAndFilesAndNarrowsOpenFolders) {
  TempDir tmp;
  // The target is a proper folder, so the refusal below is due to the link alone.
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "link");
  auto linked = ensure_private_dir(tmp / "link");
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().message.find("symbolic link"), std::string::npos);

  testing::write_file(tmp / "file", "x");
  EXPECT_FALSE(ensure_private_dir(tmp / "file").has_value());

  // The mode is then set by chmod, since what create_directory gives depends on the umask.
  fs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(tmp / "open").has_value());
  struct stat st {};
  ::stat((tmp / "open").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Only root could hand us a folder owned by someone else; / is one.
  if (::geteuid() != 0) {
    EXPECT_FALSE(ensure_private_dir("/").has_value());
  }
}

}  // namespace
}  // namespace kestro::shell
