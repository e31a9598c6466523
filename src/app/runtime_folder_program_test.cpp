// The runtime folder when another user took its name in the shared temporary
// folder first: `serve` starts on the private one in the user's cache folder
// and `invoke` finds it there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shell/app_handle_paths.h"
#include "shell/single_instance.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::app {
namespace {

namespace fs = std::filesystem;

// `<tmp>/kestro-<uid>` as another user would leave it: their own folder
// (only root can make one for someone else), else a link to a folder of
// theirs.
void take_the_name_first(const fs::path& tmp) {
  const fs::path taken = tmp / ("kestro-" + std::to_string(::geteuid()));
  if (::geteuid() == 0) {
    fs::create_directory(taken);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    ::chmod(taken.c_str(), 0755);
  } else {
    fs::create_directory(tmp / "theirs");
    fs::create_directory_symlink(tmp / "theirs", taken);
  }
}

TEST(RuntimeFolderProgram, ServeAndInvokeMeetInTheCacheFolderWhenTheSharedNameIsTaken) {
  auto home = std::make_shared<testing::TempDir>();
  const fs::path tmp = home->path() / "shared-tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 01777);
  take_the_name_first(tmp);
  const fs::path taken = tmp / ("kestro-" + std::to_string(::geteuid()));

  // An empty XDG_RUNTIME_DIR counts as unset.
  testing::ServedProgram program({.env = {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.string()}}, .home = home});
  ASSERT_TRUE(program.serving());
  // Serve's socket is in the private folder (before any invoke ran), and
  // the calls go through it.
  const fs::path fallback = home->path() / "cache" / std::string(shell::kRuntimeFallbackName);
  EXPECT_TRUE(fs::is_socket(fallback / shell::kSocketFileName));
  const auto created = program.invoke("overlay_create", R"({"id":"r","name":"R","systemPrompt":"Plain."})");
  EXPECT_EQ(created.exit_code, 0) << created.out;
  const auto listed = program.invoke("overlay_list", "{}");
  EXPECT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_NE(listed.out.find(R"("id":"r")"), std::string::npos) << listed.out;

  // The folder is private; nothing went into the other user's.
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (!fs::is_symlink(taken)) {
    EXPECT_TRUE(fs::is_empty(taken));
  }
}

}  // namespace
}  // namespace kestro::app
