// The automated backup in the built program, each call its own process, with
// the credential store in a file of a private home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/credential_store.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::backup {
namespace {

namespace fs = std::filesystem;

class BackupInvokeTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_ / "data/com.kestro.desktop"; }
  fs::path backups() const { return data_dir() / "backups"; }

  // The answer on standard output, without the final line feed; a secret
  // answer is kept out of the streams searched for secrets.
  std::string invoke(const std::string& command, const std::string& args, bool secret_answer = false) {
    return testing::invoke_in_private_home(home_.path(), command, args, streams_, secret_answer);
  }
  std::vector<std::string> archives() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups(), ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // Every file below the private home but the credential store's.
  std::string files_text() const {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (!e.is_regular_file() || e.path().filename().string().find("credential") != std::string::npos) continue;
      text += testing::read_file(e.path());
    }
    return text;
  }

  testing::TempDir home_;
  std::string streams_;
};

TEST_F(BackupInvokeTest, RefusedTargetsWriteNothingAndLocalAnswersTheArchive) {
  const std::string refused = "invalid args `target` for command `perform_automated_backup`: ";
  EXPECT_EQ(invoke("perform_automated_backup", R"({"target":"Ftp"})"),
            refused + "unknown variant `Ftp`, expected one of `Local`, `GDrive`, `Network`");
  EXPECT_EQ(invoke("perform_automated_backup", R"({"target":"Network"})"),
            refused + "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(invoke("perform_automated_backup", R"({})"),
            refused + "command perform_automated_backup missing required key target");
  EXPECT_EQ(archives(), std::vector<std::string>{});

  const std::string code = invoke("ensure_backup_escrow", "{}", true);
  ASSERT_EQ(code.size(), 41u) << code;
  const std::string answer = invoke("perform_automated_backup", R"({"target":"Local"})");
  const std::regex archive_answer("\"" + backups().string() + R"(/kestro_backup_\d{8}_\d{6}\.ktro")");
  ASSERT_TRUE(std::regex_match(answer, archive_answer)) << answer;
  const fs::path archive = answer.substr(1, answer.size() - 2);
  EXPECT_EQ(archives(), std::vector<std::string>{archive.filename().string()});
  EXPECT_EQ(testing::run_program("/usr/bin/unzip", {"-p", archive.string(), "vault-key.escrow"}).out,
            testing::read_file(data_dir() / "vault-key.escrow"));

  // The unit variant in its object form is a target too.
  const std::string again = invoke("perform_automated_backup", R"({"target":{"Local":null}})");
  EXPECT_TRUE(std::regex_match(again, archive_answer)) << again;

  auto store = platform::open_credential_store(std::string("file"), data_dir());
  ASSERT_TRUE(store);
  auto key = platform::read_credential(**store, {"kestro-ai", "vault-key"});
  ASSERT_TRUE(key);
  const std::string seen = streams_ + files_text();
  for (const std::string& secret : {*key, code.substr(1, 39)}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << "a secret reached a stream or a file";
  }
}

}  // namespace
}  // namespace kestro::backup
