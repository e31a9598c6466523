/*
 * Runs partial_download_present on real files in a temporary folder, with the environment
 * variables that lead to the model folder replaced for each test. The time passed in is fixed and
 * file times are set from it, so the results do not depend on the day of the run. The cases cover
 * names and ages, the fallback to the home folder, and folders that are absent.
 */
#include "llm/ollama_sidecar/partial_download.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::llm {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A blob folder under a temporary models folder, and the file times set
// relative to a fixed "now".
class PartialDownload : public ::testing::Test {
 protected:
  // The folder blobs_ must exist already, since opening a stream creates no folders. A negative
  // age gives a time after now_.
  void add_blob(const std::string& name, std::chrono::seconds age) {
    const fs::path path = blobs_ / name;
    // The stream is a temporary, so the file is written and closed before its time is set; a later
    // flush would overwrite that time.
    std::ofstream(path) << "x";
    fs::last_write_time(path, std::chrono::file_clock::from_sys(now_ - age));
  }

  testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  fs::path blobs_ = dir_.path() / "models" / "blobs";
  SystemTime now_ = std::chrono::sys_days(std::chrono::year{2026} / 6 / 1);
  testing::ScopedEnv models_{"OLLAMA_MODELS", (dir_.path() / "models").string()};
  testing::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  testing::ScopedEnv home_{"HOME", dir_.path().string()};
};

TEST_F(PartialDownload, RecentUnfinishedBlobsOnly) {
  fs::create_directories(blobs_);
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool present;
  } cases[] = {
      {"sha256-abc-partial", 6 * 24h, true},
      {"sha256-abc-partial", 8 * 24h, false},
      {"sha256-abc-partial", 7 * 24h, true},  // exactly the limit still counts
      {"sha256-abc-partial-0", 1h, true},
      {"sha256-abc-partial", -2h, true},  // written "in the future"
      {"sha256-abc", 1h, false},
      {"abc-partial", 1h, false},
      {"sha256-abc.partial", 1h, false},
  };
  for (const auto& c : cases) {
    // Empties the folder first, or a recent blob from an earlier case would make a later case that
    // expects false come out true.
    for (const auto& entry : fs::directory_iterator(blobs_)) fs::remove(entry.path());
    add_blob(c.name, c.age);
    EXPECT_EQ(partial_download_present(now_), c.present) << c.name << " " << c.age.count();
  }
  // An old partial blob beside a recent one must not hide it, in whichever order the folder is
  // listed.
  add_blob("sha256-old-partial", 30 * 24h);
  add_blob("sha256-new-partial-1", 1h);
  EXPECT_TRUE(partial_download_present(now_));
}

TEST_F(PartialDownload, BlankModelsVariableFallsBackToHome) {
  testing::ScopedEnv blank("OLLAMA_MODELS", "   ");
  EXPECT_FALSE(partial_download_present(now_));  // no .ollama under home yet
  blobs_ = dir_.path() / ".ollama" / "models" / "blobs";
  fs::create_directories(blobs_);
  add_blob("sha256-abc-partial", 1h);
  EXPECT_TRUE(partial_download_present(now_));
}

TEST_F(PartialDownload, NoFolderOrNoHomeIsNoPartialDownload) {
  EXPECT_FALSE(partial_download_present(now_));  // the blob folder does not exist
  testing::ScopedEnv no_models("OLLAMA_MODELS", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(partial_download_present(now_));
}

}  // namespace
}  // namespace kestro::llm
