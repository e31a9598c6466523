// The key escrow commands in the built program, each call its own process,
// with the credential store in a file of the private home (so the test
// owns its vault key), and the escrow opened by an independent script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "platform/credential_store.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::backup_escrow {
namespace {

namespace fs = std::filesystem;

// 6 + 58 = 64 hex digits. The sealed form is then 64 + 16 tag bytes, or 160 hex digits, which is
// the length the file pattern below expects.
const std::string kCanaryKey = "ca4a21" + std::string(58, '7');
const std::string kCanaryPassword = "canary-identity-pass-9f3e";

class EscrowInvokeTest : public ::testing::Test {
 protected:
  // The key must be in the store before the program first runs, since ensure_backup_escrow makes
  // no escrow without one.
  void SetUp() override { ASSERT_TRUE(platform::write_credential(*store(), {"kestro-ai", "vault-key"}, kCanaryKey)); }
  // Opened anew at each call, because the program's own processes work on the same store between
  // the test's reads and writes.
  std::unique_ptr<platform::CredentialStore> store() {
    auto opened = platform::open_credential_store(std::string("file"), data_dir());
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  fs::path data_dir() const { return home_ / "data/com.kestro.desktop"; }
  fs::path escrow() const { return data_dir() / "vault-key.escrow"; }

  // The answer on standard output, without the final line feed; the error
  // text of a failing command also comes there.
  std::string invoke(const std::string& command, const std::string& args, bool secret_answer = false) {
    // secret_answer is true for the two calls whose answer is itself a secret, the recovery code
    // and the opened vault key; the last check of the long test searches streams_ for both.
    return testing::invoke_in_private_home(home_.path(), command, args, streams_, secret_answer);
  }
  std::optional<std::string> stored_key() {
    auto text = platform::read_credential(*store(), {"kestro-ai", "vault-key"});
    if (!text) return std::nullopt;
    return *text;
  }
  // What the independent script finds in the escrow with this code.
  std::string opened_by_script(const std::string& code) {
    const fs::path script = testing::test_data_dir() / "backup_escrow" / "open_escrow.py";
    // The code travels through a file and standard input, so it does not appear on the script's
    // command line. That file lies in work_, which files_text() does not walk.
    testing::write_file(work_ / "code", code);
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command = python + " '" + script.string() + "' '" + escrow().string() + "' < '" +
                                (work_ / "code").string() + "' > '" + (work_ / "key").string() + "'";
    // The text returned on failure cannot equal a key, so the caller's comparison fails and shows
    // it.
    if (std::system(command.c_str()) != 0) return "script failed";
    return testing::read_file(work_ / "key");
  }
  // Every file below the private home but the escrow and the credential file.
  std::string files_text() const {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (!e.is_regular_file() || e.path() == escrow()) continue;
      // The credential file is where the vault key belongs, so searching it would report a leak
      // that is none.
      if (e.path().filename().string().find("credential") != std::string::npos) continue;
      text += testing::read_file(e.path());
    }
    return text;
  }

  testing::TempDir home_;
  testing::TempDir work_;
  std::string streams_;
};

// One long sequence in which each step needs what the last one left behind: the escrow made first
// is the one opened, restored from and finally searched around.
TEST_F(EscrowInvokeTest, MadeOnceOpenedByAnIndependentScriptAndRestoredAsTyped) {
  EXPECT_EQ(invoke("backup_recovery_status", "{}"), "false");
  const std::string answer = invoke("ensure_backup_escrow", "{}", true);
  // Eight groups of four from a 32-character alphabet without I, L, O and U. The outer quotes are
  // those of the JSON string, and the next line strips them.
  ASSERT_TRUE(std::regex_match(answer, std::regex(R"("([0-9A-HJKMNP-TV-Z]{4}-){7}[0-9A-HJKMNP-TV-Z]{4}")"))) << answer;
  const std::string code = answer.substr(1, answer.size() - 2);
  struct stat st {};
  ASSERT_EQ(::stat(escrow().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole file has to match, so a line feed after the closing brace would fail too.
  EXPECT_TRUE(std::regex_match(testing::read_file(escrow()),
                               std::regex("\\{\n  \"v\": 1,\n  \"salt\": \"[0-9a-f]{32}\",\n  \"nonce\": "
                                          "\"[0-9a-f]{24}\",\n  \"wrapped_key\": \"[0-9a-f]{160}\"\n\\}")));
  EXPECT_EQ(opened_by_script(code), kCanaryKey);
  // An existing escrow is left alone and yields no code: the first call was the one chance to see
  // it.
  EXPECT_EQ(invoke("ensure_backup_escrow", "{}"), "null");
  EXPECT_EQ(invoke("backup_recovery_status", "{}"), "true");

  // With the stored key gone, the key found after the restore can only have come out of the
  // escrow.
  platform::keychain_delete(*store(), "vault-key");
  std::string typed = code;
  // A code copied by hand must still work, so "AB12-CD34" is entered here as "ab12 cd34".
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::replace(typed.begin(), typed.end(), '-', ' ');
  EXPECT_EQ(invoke("restore_vault_key_from_escrow", R"({"recoveryCode":")" + typed + "\"}"), "null");
  EXPECT_EQ(stored_key(), kCanaryKey);
  // A code far too short gets the same error as a wrong one.
  EXPECT_EQ(invoke("restore_vault_key_from_escrow", R"({"recoveryCode":"0000"})"),
            "RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow");

  const std::string payload = invoke(
      "encrypt_for_escrow", R"({"vaultKey":")" + kCanaryKey + R"(","identityPassword":")" + kCanaryPassword + "\"}");
  EXPECT_TRUE(payload.starts_with(R"({"encrypted_vault_key":")")) << payload;
  EXPECT_EQ(invoke("decrypt_from_escrow",
                   R"({"payload":)" + payload + R"(,"identityPassword":")" + kCanaryPassword + "\"}", true),
            "\"" + kCanaryKey + "\"");
  // The payload check refuses this before the handler runs, hence the prefix naming the argument
  // and the command.
  EXPECT_EQ(invoke("decrypt_from_escrow", R"({"payload":["e"],"identityPassword":"x"})"),
            "invalid args `payload` for command `decrypt_from_escrow`: invalid length 1, expected struct "
            "EscrowPayload with 3 elements");

  // Gathered last, so that the output and files of every call above are covered.
  const std::string seen = streams_ + files_text();
  for (const std::string& secret : {code, kCanaryKey, kCanaryPassword}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << "a secret reached a stream or a file";
  }
}

// The answer is null here just as it is for an existing escrow, so only the missing file tells the
// two cases apart.
TEST_F(EscrowInvokeTest, NoStoredKeyNoEscrow) {
  platform::keychain_delete(*store(), "vault-key");
  EXPECT_EQ(invoke("ensure_backup_escrow", "{}"), "null");
  EXPECT_FALSE(fs::exists(escrow()));
}

}  // namespace
}  // namespace kestro::backup_escrow
