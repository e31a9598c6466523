// The setup sequence in the built program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/credential_store.h"
#include "platform/linux/file_credential_store.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SetupProgramTest : public ::testing::Test {
 protected:
  SetupProgramTest() {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"XDG_RUNTIME_DIR", (home / "run").string()},
           {"KESTRO_CREDENTIAL_STORE", "file"},
           {"OLLAMA_HOST", ollama.url()}};
  }
  testing::ProgramRun run(const std::vector<std::string>& args) {
    return testing::run_program(testing::kestro_desktop_path(), args, env);
  }
  fs::path app_dir() const { return home / "data" / "com.kestro.desktop"; }

  testing::TempDir home;
  testing::FakeHttpServer ollama;
  std::map<std::string, std::optional<std::string>> env;
};

TEST_F(SetupProgramTest, ADatabaseThatDoesNotOpenStopsTheStartBeforeAnythingElseRuns) {
  auto first = run({"invoke", "db_encryption_status", "{}"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  {
    // Another well-formed vault key: the database does not open under it.
    platform::FileCredentialStore store(app_dir());
    ASSERT_TRUE(platform::keychain_set(store, "vault-key", std::string(64, 'a')));
  }
  auto served = run({"serve"});
  EXPECT_NE(served.exit_code, 0);
  const std::string error_file = read_file(home / "run" / "kestro" / "kestro-dbinit-error.log");
  ASSERT_TRUE(error_file.starts_with("db::init_db failed:\n")) << error_file;
  ASSERT_TRUE(error_file.ends_with("\n")) << error_file;
  const std::string message = error_file.substr(20, error_file.size() - 21);
  EXPECT_FALSE(message.empty());
  EXPECT_NE(served.err.find("DB init failed: " + message), std::string::npos) << served.err;
  EXPECT_EQ(served.out.find("serving commands"), std::string::npos) << served.out;
  // Nothing after the database open ran: the model server heard nothing.
  EXPECT_TRUE(ollama.requests().empty());
}

}  // namespace
}  // namespace kestro::app
