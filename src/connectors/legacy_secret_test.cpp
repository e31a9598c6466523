/*
 * Plants the file in a temporary data folder, runs the removal twice, then checks the disk and the
 * captured log lines.
 */
#include "connectors/legacy_secret.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime.h"
#include "tests/support/temp_dir.h"

namespace kestro::connectors {
namespace {

TEST(LegacyConnectorSecret, IsRemovedOnceWithItsLineAndTheFolderStays) {
  // The variable must point into the temporary folder before app_data_dir() is asked, or the test
  // would work on the real data folder.
  testing::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  Runtime runtime;
  shell::AppHandle app(runtime);
  auto dir = app.app_data_dir();
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir / "connector");
  const auto file = *dir / "connector" / "local-secret";
  std::ofstream(file) << "old";

  // Opened after the set-up and before both calls, so the count of one record below also proves
  // that the second call wrote nothing.
  log::CaptureScope capture(log::Level::kInfo);
  remove_legacy_connector_secret(app);
  remove_legacy_connector_secret(app);  // nothing left: silent

  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(*dir / "connector"));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].message,
            "[connector] removed legacy secret file (connector now authenticates by token): " + file.string());
}

}  // namespace
}  // namespace kestro::connectors
