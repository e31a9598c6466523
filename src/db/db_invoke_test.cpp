// The built program against the real credential store: run under
// scripts/with-keyring.sh (a private session bus with an unlocked keyring).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "db/erase.h"
#include "platform/credential_store.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;

// Runs `kestro_desktop invoke COMMAND ARGS` with private folders.
testing::ProgramRun invoke(const testing::TempDir& home, const std::string& command, const std::string& args,
                           std::map<std::string, std::optional<std::string>> env = {}) {
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  return testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env);
}

class DbInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run under scripts/with-keyring.sh (a private session bus with an unlocked keyring)";
  }
  fs::path app_dir() const { return home_ / "data" / "com.kestro.desktop"; }
  testing::TempDir home_;
};

TEST_F(DbInvokeTest, FirstStartMakesAnEncryptedDatabaseUnderTheKeyringsVaultKey) {
  auto run = invoke(home_, "db_encryption_status", "{}");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[DB] sqlite-vec registered as auto-extension.\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[DB] Snapshot → " + (app_dir() / "kestro.db.bak").string() + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("[DB] Migrations applied successfully.\n"), std::string::npos);
  EXPECT_NE(run.out.find(R"({"encrypted":true,"db_exists":true,"vault_key_present":true})"), std::string::npos)
      << run.out;
  EXPECT_FALSE(is_plaintext_database(app_dir() / "kestro.db"));

  auto store = platform::open_credential_store(std::nullopt, app_dir());
  ASSERT_TRUE(store);
  auto key = platform::keychain_get(**store, "vault-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(run.out.find(*key), std::string::npos);
  EXPECT_EQ(run.err.find(*key), std::string::npos);
}

TEST_F(DbInvokeTest, WithoutAKeyringNoDatabaseIsCreated) {
  auto run = invoke(home_, "db_encryption_status", "{}",
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("refusing to create an unencrypted database"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("credential store (secret-service)"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(app_dir() / "kestro.db"));
}

}  // namespace
}  // namespace kestro::db
