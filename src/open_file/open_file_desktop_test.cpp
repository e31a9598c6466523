// open_vault_file without the recording launcher: GIO finds the PDF
// handler through a temporary XDG data and configuration folder, where a
// recording script is registered for application/pdf. The vault's
// report.pdf holds a shell script; it must reach the handler as its one
// argument and never run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "open_file/open_file.h"
#include "tests/support/command_harness.h"
#include "tests/support/temp_dir.h"

namespace kestro::open_file {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(OpenVaultFileDesktop, HandlerGetsTheFileAsItsOneArgumentAndTheFileNeverRuns) {
  testing::TempDir temp;
  const fs::path apps = temp / "data/applications";
  fs::create_directories(apps);
  fs::create_directories(temp / "config");
  const fs::path record = temp / "record.txt";
  const fs::path ran = temp / "ran";
  write_executable(temp / "record.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() +
                                           ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n");
  std::ofstream(apps / "kestro-record.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << (temp / "record.sh").string()
      << " %f\nMimeType=application/pdf;\n";
  std::ofstream(temp / "config/mimeapps.list") << "[Default Applications]\napplication/pdf=kestro-record.desktop\n";
  testing::ScopedEnv data{"XDG_DATA_HOME", (temp / "data").string()};
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").string()};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (temp / "run").string()};

  testing::CommandHarness harness;
  ASSERT_TRUE(register_open_file_commands(harness.commands()));
  const fs::path report = temp / "docs" / "report.pdf";
  fs::create_directories(report.parent_path());
  write_executable(report, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  auto c = harness.pool().acquire();
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      (*c)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'report.pdf')", report.string()));

  EXPECT_EQ(harness.answer("open_vault_file", R"({"path":")" + report.string() + R"("})"), R"("opened")");
  // The handler runs on its own; wait for its record (no clock decides).
  while (!fs::exists(record)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_file(record), "1\n" + report.string() + "\n");
  EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace kestro::open_file
