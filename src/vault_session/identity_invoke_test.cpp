// The identity commands in the built program against the real credential
// store: run under scripts/with-keyring.sh (a private session bus with an
// unlocked keyring).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.h"
#include "platform/linux/file_credential_store.h"
#include "tests/support/digest.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::vault_session {
namespace {

namespace fs = std::filesystem;

class IdentityInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = testing::session_keyring(home_.path());
    ASSERT_TRUE(store);
    // The session's keyring is shared by the whole test run: start without a PIN or tokens.
    for (const char* user : {"master-pin", "pin-attempts", "pin-lockout-ts", "access-token", "refresh-token"}) {
      platform::keychain_delete(*store, user);
    }
  }

  // `kestro_desktop invoke COMMAND ARGS` with private folders: its standard
  // output (the answer or the error text), and its exit code.
  std::pair<int, std::string> invoke(const std::string& command, const std::string& args) {
    const auto env = testing::private_home_env(home_.path(), std::nullopt);
    auto run = testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env);
    output_ += run.out + run.err;
    std::string out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {run.exit_code, out};
  }

  // Every file the program wrote below the private home, joined.
  std::string files_text() const { return testing::files_text(home_.path()); }

  testing::TempDir home_;
  std::string output_;
};

TEST_F(IdentityInvokeTest, FreshFoldersThenOneIdentityPinAndTokensKeptOutOfLogs) {
  using Answer = std::pair<int, std::string>;
  EXPECT_EQ(invoke("get_pin_status", "{}"),
            Answer(0, R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})"));
  EXPECT_EQ(invoke("identity_has_pin", "{}"), Answer(0, "0"));
  EXPECT_EQ(invoke("identity_set_pin", R"({"pin":"123"})"),
            Answer(1, "VALIDATION_ERR: PIN must be at least 4 characters."));
  EXPECT_EQ(invoke("identity_set_pin", R"({"pin":"1234"})"), Answer(0, "true"));
  EXPECT_EQ(invoke("identity_has_pin", "{}"), Answer(0, "4"));
  EXPECT_EQ(invoke("identity_set_pin", R"({"pin":"5678"})"),
            Answer(1, "PIN_ALREADY_SET: A master PIN is already set. Use identity_reset_pin to change it."));
  EXPECT_EQ(invoke("identity_unlock", R"({"pin":"5678"})"),
            Answer(1, "WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout."));
  EXPECT_EQ(invoke("identity_unlock", R"({"pin":"1234"})"), Answer(0, R"({"vault_open":true})"));

  const std::string pin = "pin-Vq83kZ";
  const std::string token = "tok-R7c2LmQx";
  EXPECT_EQ(invoke("set_master_pin", R"({"pin":")" + pin + "\"}"), Answer(0, "null"));
  EXPECT_EQ(invoke("verify_master_pin", R"({"pin":")" + pin + "\"}"), Answer(0, "true"));
  EXPECT_EQ(invoke("store_session_token", R"({"token":")" + token + R"(","isRefresh":true})"), Answer(0, "null"));
  EXPECT_EQ(invoke("get_session_token", R"({"isRefresh":false})"),
            Answer(1, "No matching entry found in secure storage"));
  EXPECT_EQ(invoke("get_session_token", R"({"isRefresh":true})"), Answer(0, "\"" + token + "\""));
  EXPECT_EQ(invoke("clear_session_tokens", "{}"), Answer(0, "null"));
  EXPECT_EQ(invoke("clear_session_tokens", "{}"), Answer(0, "null"));

  auto store = platform::open_credential_store(std::nullopt, home_ / "data");
  ASSERT_TRUE(store);
  const auto phc = platform::keychain_get(**store, "master-pin");
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  EXPECT_FALSE(platform::keychain_get(**store, "refresh-token"));
  // Neither the PIN, its hash nor the token is in a log, a file or the output
  // (the answer of get_session_token aside).
  const std::string files = files_text();
  ASSERT_NE(files.find("kestro_desktop::main"), std::string::npos) << "no log written";
  for (const std::string& secret : {pin, *phc, phc->substr(phc->rfind('$') + 1), token}) {
    EXPECT_EQ(files.find(secret), std::string::npos);
  }
  EXPECT_EQ(output_.find(pin), std::string::npos);
  EXPECT_EQ(output_.find(*phc), std::string::npos);
}

// The vault key's entry removed while serve runs: a PIN set then makes no
// new key (which would lock the vault out at the next start) and writes
// nothing; the vault opens again once the old key is back.
TEST(IdentityServeTest, APinSetWhileTheRunningVaultLostItsKeyMakesNoKeyAndWritesNothing) {
  auto home = std::make_shared<testing::TempDir>();
  const fs::path app_dir = *home / "data" / "com.kestro.desktop";
  const fs::path store_file = app_dir / "credential-store";
  std::string key;
  {
    testing::ServedProgram program(testing::ServeOptions{.env = {}, .home = home});
    ASSERT_TRUE(program.serving()) << program.err();
    platform::FileCredentialStore store(app_dir);
    auto stored = platform::keychain_get(store, "vault-key");
    ASSERT_TRUE(stored);
    key = *stored;
    platform::keychain_delete(store, "vault-key");
    const std::string store_before = testing::sha256_hex(testing::read_file(store_file));
    const std::string snapshot_before = testing::sha256_hex(testing::read_file(app_dir / "kestro.db.bak"));

    const testing::InvokeAnswer answer = program.invoke("set_master_pin", R"({"pin":"1234"})");
    EXPECT_EQ(answer.exit_code, 1);
    EXPECT_EQ(answer.out.rfind("the vault key is missing: the credential store (file) has no entry for the entry "
                               "vault-key.kestro-ai, but the encrypted database " +
                                   (app_dir / "kestro.db").string() + " exists",
                               0),
              0u)
        << answer.out;
    EXPECT_EQ(testing::sha256_hex(testing::read_file(store_file)), store_before);
    EXPECT_EQ(testing::sha256_hex(testing::read_file(app_dir / "kestro.db.bak")), snapshot_before);
    EXPECT_FALSE(platform::keychain_get(store, "vault-key"));
    EXPECT_FALSE(platform::keychain_get(store, "master-pin"));
  }

  // The old key back: the next start opens the vault.
  platform::FileCredentialStore store(app_dir);
  ASSERT_TRUE(platform::keychain_set(store, "vault-key", key));
  testing::ServedProgram again(testing::ServeOptions{.env = {}, .home = home});
  ASSERT_TRUE(again.serving()) << again.err();
  EXPECT_EQ(again.invoke("db_encryption_status", "{}").out,
            R"({"encrypted":true,"db_exists":true,"vault_key_present":true,"integrity_check":"passed",)"
            R"("vault_damaged":false})");
}

}  // namespace
}  // namespace kestro::vault_session
