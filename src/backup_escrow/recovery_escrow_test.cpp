// The recovery escrow against a temporary folder and the in-memory
// credential store, whose write log shows that a refused restore writes
// nothing.
#include "backup_escrow/recovery_escrow.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "platform/fake/memory_credential_store.h"
#include "tests/support/temp_dir.h"

namespace kestro::backup_escrow {
namespace {

namespace fs = std::filesystem;
using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Operation;

// Spelled out rather than taken from the platform constants, so a renamed entry, which would lose
// the keys users already have stored, fails these tests.
const platform::CredentialAddress kVaultKeyEntry{"kestro-ai", "vault-key"};
// 64 characters, the length of a vault key here; one character fewer is treated as no key in
// NoStoredKeyMakesNothing.
const std::string kKey = "c0ffee00" + std::string(56, 'a');
constexpr std::string_view kWrongCode = "RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow";

// Folds success and failure into one string, so that a test can compare the exact message.
std::string outcome(const Status& s) { return s ? "ok" : s.error().message; }

// Each test starts with kKey stored and no escrow. `path_` is built from `dir_` and must stay
// declared after it; its parent folders do not exist yet, so the first write has to create them.
class RecoveryEscrowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::write_credential(store_, kVaultKeyEntry, kKey)); }

  // A fresh escrow of the stored key; returns its code.
  std::string make_escrow() {
    auto code = ensure_backup_escrow_file(store_, path_);
    EXPECT_TRUE(code && *code);
    // ASSERT cannot be used in a function that returns a value, so after a failed expectation the
    // test goes on with an empty code.
    return code && *code ? **code : std::string();
  }
  // Any read failure counts as no key, not just a missing entry.
  std::optional<std::string> stored_key() {
    auto text = platform::read_credential(store_, kVaultKeyEntry);
    if (!text) return std::nullopt;
    return *text;
  }

  testing::TempDir dir_;
  fs::path path_ = dir_ / "data/kestro-ai/vault-key.escrow";
  MemoryCredentialStore store_;
};

TEST(RecoveryCode, ThirtyTwoAlphabetCharactersInHyphenatedGroups) {
  for (int round = 0; round < 20; ++round) {
    const std::string code = generate_recovery_code();
    ASSERT_EQ(code.size(), 39u) << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      // Hyphens stand at 4, 9 and so on up to 34: 8 groups of 4 and 7 hyphens make the 39
      // characters.
      if ((i + 1) % 5 == 0) {
        EXPECT_EQ(code[i], '-') << code;
      } else {
        EXPECT_NE(kRecoveryAlphabet.find(code[i]), std::string_view::npos) << code;
      }
    }
    // Only the 7 hyphens go, which shows that the generator uses no character that normalising
    // would drop.
    EXPECT_EQ(normalise_recovery_code(code).size(), 32u);
  }
}

TEST(RecoveryCode, NormalisationReadsWhatPeopleType) {
  // "O0o-Il1i" becomes three zeros and four ones once the hyphen is dropped. The case with ä and €
  // is cut into several literals because a hex escape takes in every hex digit after it: "\xA4"
  // directly followed by 7 would be read as one escape.
  const std::pair<std::string, std::string> cases[] = {
      {"abcd-efgh ijkl", "ABCDEFGH1JK1"},
      {"O0o-Il1i", "0001111"},
      {"UuVW-xyz", "VWXYZ"},
      {" .,;:!/_\t\n", ""},
      {"\xC3\xA4"
       "7\xE2\x82\xAC"
       "9",
       "79"},
      {"", ""},
  };
  for (const auto& [typed, normalised] : cases) EXPECT_EQ(normalise_recovery_code(typed), normalised) << typed;
}

TEST_F(RecoveryEscrowTest, MadeOnceInThePrettyFormPrivateToTheUser) {
  const std::string code = make_escrow();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::read_file(path_);
  // The digit counts follow from the sizes: 16 bytes of salt, 12 of nonce, and 64 of key text plus
  // the 16-byte tag.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"v\": 1,\n  \"salt\": \"[0-9a-f]{32}\",\n  \"nonce\": "
                                                "\"[0-9a-f]{24}\",\n  \"wrapped_key\": \"[0-9a-f]{160}\"\n\\}")))
      << text;
  EXPECT_EQ(text.find(code), std::string::npos);

  // A second call does not read the store at all.
  store_.fail(Op::kRead, platform::no_storage_access_failure("locked"));
  auto again = ensure_backup_escrow_file(store_, path_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A new escrow would have a fresh salt and nonce, so equal text means the file was not
  // rewritten.
  EXPECT_EQ(testing::read_file(path_), text);
}

// A missing entry, a locked store and a key of the wrong length all count as having nothing to
// escrow: the call succeeds, returns no code and leaves no file.
TEST_F(RecoveryEscrowTest, NoStoredKeyMakesNothing) {
  platform::keychain_delete(store_, "vault-key");
  const platform::CredentialFailure failures[] = {platform::no_entry_failure(),
                                                  platform::no_storage_access_failure("locked")};
  for (const auto& failure : failures) {
    store_.fail(Op::kRead, failure);
    auto code = ensure_backup_escrow_file(store_, path_);
    ASSERT_TRUE(code);
    EXPECT_FALSE(*code);
    EXPECT_FALSE(fs::exists(path_));
  }
  // Without this the read would still fail, and the length of the key would not be tested.
  store_.clear_failures();
  ASSERT_TRUE(platform::write_credential(store_, kVaultKeyEntry, std::string(63, 'a')));  // too short to be a key
  auto code = ensure_backup_escrow_file(store_, path_);
  ASSERT_TRUE(code);
  EXPECT_FALSE(*code);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RecoveryEscrowTest, TheCodeOpensHoweverItIsTyped) {
  const std::string code = make_escrow();
  std::string bare;
  for (char c : code) {
    if (c != '-') bare.push_back(c);
  }
  auto swap_all = [](std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
  };
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Covers letter case, separators, look-alike characters and stray U's; position 20 is the start
  // of the fifth group. A random code may contain no 0 or 1, in which case the swaps change
  // nothing, so the fixed cases of the normalisation test are needed as well.
  const std::string typed[] = {
      code,
      lower,
      swap_all(code, '-', ' '),
      bare,
      swap_all(swap_all(code, '0', 'O'), '1', 'L'),
      swap_all(code, '1', 'I'),
      "U" + code.substr(0, 20) + "u" + code.substr(20) + "U",
  };
  for (const auto& t : typed) {
    // With the key gone, a match below can only come from this restore.
    platform::keychain_delete(store_, "vault-key");
    EXPECT_EQ(outcome(restore_vault_key_from_escrow(store_, path_, t)), "ok") << t;
    EXPECT_EQ(stored_key(), kKey) << t;
  }
  // A restore replaces a different key and keeps the escrow.
  ASSERT_TRUE(platform::write_credential(store_, kVaultKeyEntry, std::string(64, 'b')));
  EXPECT_EQ(outcome(restore_vault_key_from_escrow(store_, path_, code)), "ok");
  EXPECT_EQ(stored_key(), kKey);
  EXPECT_TRUE(fs::exists(path_));
}

// The cases follow the order of the checks in restore_vault_key_from_escrow. Most change one thing
// in a good escrow, so the checks before the expected one pass.
TEST_F(RecoveryEscrowTest, EachBrokenEscrowStopsAtItsOwnCheckAndWritesNothing) {
  const std::string code = make_escrow();
  const std::string good = testing::read_file(path_);
  auto member = [&](const std::string& name) {
    // The 5 counts the two quotes around the name, the colon, the space and the opening quote of
    // the value: for "salt" the value starts 9 characters after the match. The pair is the value's
    // start and length.
    const auto at = good.find("\"" + name + "\": \"") + name.size() + 5;
    return std::make_pair(at, good.find('"', at) - at);
  };
  auto with_member = [&](const std::string& name, const std::string& value) {
    auto [at, len] = member(name);
    return good.substr(0, at) + value + good.substr(at + len);
  };
  const std::string salt = good.substr(member("salt").first, member("salt").second);
  const std::string nonce = good.substr(member("nonce").first, member("nonce").second);
  std::string wrapped = good.substr(member("wrapped_key").first, member("wrapped_key").second);
  // Still valid hex of the same length, so decoding succeeds and the change is noticed only when
  // the GCM tag is checked.
  wrapped[7] = wrapped[7] == '0' ? '1' : '0';
  const std::string no_wrapped = "{\n  \"v\": 1,\n  \"salt\": \"" + salt + "\",\n  \"nonce\": \"" + nonce + "\"\n}";

  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file at all
    std::string typed;
    std::string expected;  // the text, or its start when it ends with "…"
  };
  const std::string missing =
      "ESCROW_MISSING: this backup carried no recovery escrow (created before recovery was set up, or already "
      "removed). It can only be restored on the machine that made it.";
  // Near neighbours fail at different checks. Version 2 parses and is then refused, while 300 is
  // refused by the parser. A salt of 31 digits cannot be decoded, while 30 digits decode to 15
  // bytes and fail the size check. In the broken JSON, column 10 is the quote of "x", where a
  // colon was due.
  const Case cases[] = {
      {"nothing at the path", std::nullopt, code, missing},
      {"not UTF-8", "{\"v\": 1, \"salt\": \"\xFF\"}", code, "ESCROW_READ: …"},
      {"broken JSON", "{\n  \"v\": 1,\n  \"salt\" \"x\"\n}", code, "ESCROW_PARSE: …line 3 column 10"},
      {"version 2", with_member("salt", salt).replace(good.find("1,"), 1, "2"), code, "ESCROW_VERSION_UNSUPPORTED: 2"},
      {"version 300", std::string(good).replace(good.find("1,"), 1, "300"), code, "ESCROW_PARSE: …"},
      {"no wrapped_key", no_wrapped, code, "ESCROW_PARSE: …"},
      {"31-digit salt", with_member("salt", salt.substr(1)), code, "ESCROW_SALT_DECODE: Odd number of digits"},
      {"30-digit salt", with_member("salt", salt.substr(2)), code, "ESCROW_SALT_INVALID: expected 16 bytes"},
      {"salt not hex", with_member("salt", "zz" + salt.substr(2)), code,
       "ESCROW_SALT_DECODE: Invalid character 'z' at position 0"},
      {"nonce not hex", with_member("nonce", nonce.substr(0, 22) + "g0"), code,
       "ESCROW_NONCE_DECODE: Invalid character 'g' at position 22"},
      {"22-digit nonce", with_member("nonce", nonce.substr(2)), code, std::string(kWrongCode)},
      {"odd wrapped_key", with_member("wrapped_key", wrapped.substr(1)), code,
       "ESCROW_CT_DECODE: Odd number of digits"},
      {"changed digit", with_member("wrapped_key", wrapped), code, std::string(kWrongCode)},
      {"wrong code", good, "0000-0000-0000-0000-0000-0000-0000-0000", std::string(kWrongCode)},
      {"empty file", "", code, "ESCROW_PARSE: …"},
  };
  // SetUp has already written the key, so the cases are compared with this count and not with
  // zero.
  const auto writes_before = store_.writes().size();
  for (const auto& c : cases) {
    // Removes what the case before left, so that the first case really finds nothing at the path.
    fs::remove(path_);
    if (c.content) testing::write_file(path_, *c.content);
    const std::string got = outcome(restore_vault_key_from_escrow(store_, path_, c.typed));
    const auto ellipsis = c.expected.find("…");
    if (ellipsis == std::string::npos) {
      EXPECT_EQ(got, c.expected) << c.what;
    } else {
      EXPECT_EQ(got.substr(0, ellipsis), c.expected.substr(0, ellipsis)) << c.what << ": " << got;
      // The ellipsis takes several bytes in UTF-8, hence its size and not 1. With nothing after it
      // the tail is empty and matches any ending.
      const std::string tail = c.expected.substr(ellipsis + std::string("…").size());
      EXPECT_TRUE(got.size() >= tail.size() && got.ends_with(tail)) << c.what << ": " << got;
    }
    EXPECT_EQ(store_.writes().size(), writes_before) << c.what;
  }
  EXPECT_EQ(stored_key(), kKey);
}

TEST_F(RecoveryEscrowTest, AStoreRefusingTheWriteIsReported) {
  const std::string code = make_escrow();
  // Only writes fail, so the escrow is read and opened normally and the error comes from the last
  // step.
  store_.fail(Op::kWrite, platform::platform_failure("no space in the keyring"));
  EXPECT_EQ(outcome(restore_vault_key_from_escrow(store_, path_, code)),
            "KEYRING_WRITE: Platform secure storage failure: no space in the keyring");
}

// The file system runs out of room ten bytes into the new escrow: the file
// size limit stands in for a full disk.
TEST_F(RecoveryEscrowTest, AFailedRewriteKeepsTheOldEscrowWhole) {
  make_escrow();
  const std::string before = testing::read_file(path_);
  // Sealed before the limit is lowered, so that only the file write can fail.
  auto replacement = wrap_vault_key(kKey, generate_recovery_code());
  ASSERT_TRUE(replacement);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write return an error instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  tiny.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const std::string got = outcome(write_escrow_file(path_, *replacement));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler are put back before the expectations, which may themselves write
  // output.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(got.starts_with("ESCROW_WRITE: ")) << got;
  EXPECT_EQ(testing::read_file(path_), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_.parent_path())) names.push_back(e.path().filename().string());
  // The old file is the only entry, so the failed write left no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"vault-key.escrow"});
}

TEST_F(RecoveryEscrowTest, StatusSeesAnyFileWithoutOpeningIt) {
  EXPECT_FALSE(backup_escrow_exists(path_));
  // An empty file counts as an escrow here, although a restore would refuse it with ESCROW_PARSE.
  testing::write_file(path_, "");
  EXPECT_TRUE(backup_escrow_exists(path_));
  // Looking up a name needs access to the folder, not to the file, so the answer stays true.
  fs::permissions(path_, fs::perms::none);
  EXPECT_TRUE(backup_escrow_exists(path_));
}

}  // namespace
}  // namespace kestro::backup_escrow
