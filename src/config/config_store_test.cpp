/*
 * Exercises the configuration store and its table on a real database file made anew for a test,
 * with an in-memory credential store standing in for the platform's. SetUp creates the schema and
 * puts a known vault key in place; a test then writes through the store's commands, or past them
 * with put_raw, and compares what the commands answer with the text that raw finds in the row.
 * Removing the vault key halfway through a test gives the locked state. One test checks the sealed
 * format against a separate Python implementation and is skipped where that cannot run.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "db/migrations.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/test_db.h"

namespace kestro::config {
namespace {

namespace fs = std::filesystem;
using platform::MemoryCredentialStore;

// Sealing and opening look the key up under this address; remove_vault_key deletes the entry with
// the same name.
const platform::CredentialAddress kVaultKeyAddress{"kestro-ai", "vault-key"};
// The key is kept as text: 64 hexadecimal digits for the 32 bytes the cipher needs. The Python
// script gets the same text, so both sides work under one key.
constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::quiet_sqlcipher_log();
    db::DbPoolOptions o;
    o.connection = testing::test_db_options(dir_ / "config.db");
    auto pool = db::DbPool::create(o);
    ASSERT_TRUE(pool);
    pool_.emplace(std::move(*pool));
    auto c = pool_->acquire();
    ASSERT_TRUE(db::run_schema_migrations(**c));
    // Has to be in place before a test writes a secret, since config_set fails with
    // kVaultLockedSeal when there is no key.
    ASSERT_TRUE(platform::write_credential(store_, kVaultKeyAddress, std::string(kKeyHex)));
  }

  // Reads the row with plain SQL, so a sealed value comes back sealed. A failed query and a
  // missing row both give nullopt.
  std::optional<std::string> raw(std::string_view key) {
    auto c = pool_->acquire();
    auto row = (*c)->query_one("SELECT value FROM config WHERE key = ?1", key);
    if (!row || !*row) return std::nullopt;
    return (*row)->text("value").value();
  }
  // Writes past both the sealing and the table's rule for secret keys, so a test can plant rows
  // the commands would refuse. A failed ASSERT in here ends only this helper, not the test that
  // called it.
  void put_raw(std::string_view key, std::string_view value) {
    auto c = pool_->acquire();
    ASSERT_TRUE((*c)->execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value));
  }
  void remove_vault_key() { platform::keychain_delete(store_, "vault-key"); }

  // Declared before the pool so that it is destroyed after it: the pool's connections have a
  // database file open in this directory.
  testing::TempDir dir_;
  // Optional because the pool can only be built in SetUp, once the directory exists and creation
  // can be checked.
  std::optional<db::DbPool> pool_;
  MemoryCredentialStore store_;
};

TEST_F(ConfigTest, SecretKeyIsStoredSealedAndReadBackOpened) {
  auto set = config_set(*pool_, store_, "chat_api_key", "sk-test");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*set, json::Value(true));
  const std::string stored = *raw("chat_api_key");
  // "sk-test" is 7 bytes: 12 of nonce, 7 of ciphertext and 16 of tag make 35 bytes, so 70 digits
  // after the 4 characters of the prefix.
  ASSERT_EQ(stored.size(), 4u + 70u);
  EXPECT_EQ(stored.substr(0, 4), "ENC:");
  // The search starts at 4 to step over the prefix; an upper-case digit in the rest would be found
  // and fail the test.
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // The commands show the mask; features read the key opened.
  EXPECT_EQ(config_get(*pool_, store_, "chat_api_key").value(), json::Value("********"));
  EXPECT_EQ(read_config_value(*pool_, store_, "chat_api_key").value(), "sk-test");

  // A fresh nonce each time: the same text seals differently, opens the same.
  ASSERT_TRUE(config_set(*pool_, store_, "chat_api_key", "sk-test"));
  // Equal texts here would mean that a nonce had been used twice under one key, which breaks
  // AES-GCM.
  EXPECT_NE(*raw("chat_api_key"), stored);
  EXPECT_EQ(read_config_value(*pool_, store_, "chat_api_key").value(), "sk-test");

  ASSERT_TRUE(config_set(*pool_, store_, "brave_api_key", ""));
  // An empty secret is sealed too: 12 + 16 = 28 bytes give 56 digits, and the prefix makes 60.
  EXPECT_EQ(raw("brave_api_key")->size(), 60u);
  // The mask covers only non-empty secrets, so an empty one can be told from one that is set.
  EXPECT_EQ(config_get(*pool_, store_, "brave_api_key").value(), json::Value(""));

  // A plain key keeps even an "ENC:" text as it is, and reads it back so,
  // also when it looks like a sealed value of the current key; a missing key
  // is null.
  for (const std::string& text : {std::string("ENC:not sealed"), std::string("ENC:00"), stored}) {
    // Names the text of the current round in a failure message, as the checks below are the same
    // for all three.
    SCOPED_TRACE(text);
    ASSERT_TRUE(config_set(*pool_, store_, "chat_model", text));
    EXPECT_EQ(*raw("chat_model"), text);
    EXPECT_EQ(config_get(*pool_, store_, "chat_model").value(), json::Value(text));
    EXPECT_EQ(read_config_value(*pool_, store_, "chat_model").value(), text);
  }
  EXPECT_EQ(config_get(*pool_, store_, "missing").value(), json::Value());
  EXPECT_EQ(read_config_value(*pool_, store_, "missing").value(), std::nullopt);
}

TEST_F(ConfigTest, UpsertKeepsOneRowAndRenewsItsTime) {
  ASSERT_TRUE(config_set(*pool_, store_, "chat_model", "a"));
  {
    auto c = pool_->acquire();
    // CURRENT_TIMESTAMP counts whole seconds, so two quick writes could carry the same time.
    // Planting an old date makes the renewal visible without waiting.
    ASSERT_TRUE((*c)->execute("UPDATE config SET updated_at = '2000-01-01 00:00:00' WHERE key = 'chat_model'"));
  }
  ASSERT_TRUE(config_set(*pool_, store_, "chat_model", "b"));
  auto c = pool_->acquire();
  auto rows = (*c)->query("SELECT value, updated_at FROM config WHERE key = 'chat_model'");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text("value").value(), "b");
  EXPECT_NE((*rows)[0].text("updated_at").value(), "2000-01-01 00:00:00");
}

TEST_F(ConfigTest, WithoutAVaultKeyNothingIsSealedOrOpened) {
  // Sealed while the key still exists, so that the second half has a good value which can no
  // longer be opened.
  ASSERT_TRUE(config_set(*pool_, store_, "sync_key", "secret-one"));
  const std::string sealed = *raw("sync_key");
  remove_vault_key();

  auto set = config_set(*pool_, store_, "chat_api_key", "sk-test");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, kVaultLockedSeal);
  EXPECT_FALSE(raw("chat_api_key"));
  // Replacing an existing secret must fail before the row is touched; the old sealed text stays
  // and would open again if the key came back.
  ASSERT_FALSE(config_set(*pool_, store_, "sync_key", "other"));
  EXPECT_EQ(*raw("sync_key"), sealed);

  auto get = config_get(*pool_, store_, "sync_key");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message, kVaultLockedOpen);
  // The same locked row is an error for config_get but an absent setting for read_config_value, so
  // a feature sees it as not configured.
  EXPECT_EQ(read_config_value(*pool_, store_, "sync_key").value(), std::nullopt);
}

// Runs one table of inputs twice, with the vault key and without it. The inputs that answer the
// same both times show which checks come before the key is needed: prefix, hexadecimal, then
// length. Authentication and UTF-8 come after it.
TEST_F(ConfigTest, OpeningChecksRunInOrder) {
  auto sealed = encrypt_config_value(store_, "hello");
  ASSERT_TRUE(sealed);
  std::string upper = *sealed;
  // Starts after the prefix, which must match exactly; only the digits may be in either case.
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string flipped = *sealed;
  // A '0' becomes '1' and any other digit becomes '0', so the text differs whatever the tag was.
  flipped.back() = flipped.back() == '0' ? '1' : '0';  // the tag's last digit
  // 24 digits are 12 bytes, a whole nonce with nothing after it. That is just long enough for the
  // length check, so the input fails only at authentication, while the 2 bytes of "ENC:0011" are
  // too short.
  const std::string twelve_bytes = "ENC:" + std::string(24, 'a');
  auto not_utf8 = [&] {
    // A valid seal of bytes that are not UTF-8, made with the same cipher.
    std::string bad = "\xff\xfe";
    // Sealing takes any bytes; it is opening that insists on UTF-8, after the tag has been
    // accepted.
    return encrypt_config_value(store_, bad).value();
  }();

  struct Case {
    std::string input;
    std::string expected;  // the plaintext, or the error text
    bool opens;
    bool locked_too;  // the same answer while no vault key exists
  };
  // Positions in the messages count bytes after the prefix. The "é" is two bytes, so "0é0" has an
  // even length of 4, gets past the odd-length check and fails at byte 1.
  const Case cases[] = {
      {"ENC", "NOT_ENCRYPTED", false, true},
      {"enc:" + sealed->substr(4), "NOT_ENCRYPTED", false, true},
      {"ENC:", "DECRYPT_ERR: blob too short", false, true},
      {"ENC:abc", "DECRYPT_ERR: hex decode failed: Odd number of digits", false, true},
      {"ENC:00zz", "DECRYPT_ERR: hex decode failed: Invalid character 'z' at position 2", false, true},
      {"ENC:0é0", "DECRYPT_ERR: hex decode failed: Invalid character 'é' at position 1", false, true},
      {"ENC:0011", "DECRYPT_ERR: blob too short", false, true},
      {twelve_bytes, "DECRYPT_ERR: authentication failed — wrong key or corrupt data", false, false},
      {flipped, "DECRYPT_ERR: authentication failed — wrong key or corrupt data", false, false},
      {upper, "hello", true, false},
      {not_utf8, "DECRYPT_ERR: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", false, false},
  };
  for (const auto& c : cases) {
    auto opened = decrypt_config_value(store_, c.input);
    if (c.opens) {
      ASSERT_TRUE(opened) << c.input << ": " << opened.error().message;
      EXPECT_EQ(*opened, c.expected);
    } else {
      ASSERT_FALSE(opened) << c.input;
      EXPECT_EQ(opened.error().message, c.expected) << c.input;
    }
  }
  remove_vault_key();
  // Without a key, even the input that opened before must now give the locked text.
  for (const auto& c : cases) {
    auto opened = decrypt_config_value(store_, c.input);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.locked_too ? c.expected : std::string(kVaultLockedOpen)) << c.input;
  }
}

TEST(SecretKeys, NameDecidesWithFullUnicodeLowerCasing) {
  struct Case {
    const char* key;
    bool secret;
  };
  // A suffix must stand at the very end and include its underscore: "_token" alone counts, while
  // "apikey" and "key_name" do not. The PIN hash is not secret by name, so it is a separate rule
  // that keeps it from the commands.
  const Case cases[] = {
      {"chat_api_key", true},      {"CHAT_API_KEY", true},  {"Chat_Api_Key", true},
      {"sync_key", true},          {"_token", true},        {"gh_TOKEN", true},
      {"db_secret", true},         {"smtp_password", true}, {"x_credential", true},
      {"CHAT_API_\u212AEY", true},  // KELVIN SIGN lower-cases to k
      {"master_pin_hash", false},  {"key", false},          {"apikey", false},
      {"chat_model", false},       {"key_name", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_config_key(c.key), c.secret) << c.key;
}

TEST_F(ConfigTest, GetAllListsKeysInByteOrderOpenedWithoutThePinRows) {
  ASSERT_TRUE(config_set(*pool_, store_, "chat_model", "m"));
  ASSERT_TRUE(config_set(*pool_, store_, "CHAT_API_\u212AEY", "kelvin"));
  ASSERT_TRUE(config_set(*pool_, store_, "brave_api_key", "b"));
  put_raw("a_plain", "ENC:00");  // a plain setting: never opened
  // The PIN's rows have to be planted directly, because config_set refuses them.
  put_raw(kMasterPinHashKey, "$argon2id$v=19$...");
  put_raw(kMasterPinLengthKey, "6");
  EXPECT_TRUE(is_sealed_value(*raw("CHAT_API_\u212AEY")));

  auto all = config_get_all(*pool_, store_);
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *all->if_object()) keys.push_back(k);
  std::vector<std::string> sorted = keys;
  // std::string compares its characters as unsigned bytes, which is the byte order the listing
  // promises.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ((*all)["brave_api_key"], json::Value("********"));
  EXPECT_EQ((*all)["CHAT_API_\u212AEY"], json::Value("********"));
  EXPECT_EQ((*all)["chat_model"], json::Value("m"));
  EXPECT_EQ((*all)["a_plain"], json::Value("ENC:00"));
  EXPECT_EQ(all->find(kMasterPinHashKey), nullptr);
  EXPECT_EQ(all->find(kMasterPinLengthKey), nullptr);
  EXPECT_EQ(keys.front(), "CHAT_API_\u212AEY");  // upper case sorts before lower case

  for (auto pin_key : {kMasterPinHashKey, kMasterPinLengthKey}) {
    auto refused = config_set(*pool_, store_, pin_key, "0000");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("master PIN"), std::string::npos);
  }
  // The refusal must also leave the row as it was, not only return an error.
  EXPECT_EQ(*raw(kMasterPinLengthKey), "6");
}

// Debian's interpreter, which has python3-cryptography, when it is there.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Runs the independent implementation; nullopt when it cannot run here.
std::optional<std::string> python_gcm(const std::string& mode, const std::string& input) {
  const fs::path script = testing::test_data_dir() / "config" / "aes_gcm_interop.py";
  testing::TempDir dir;
  testing::write_file(dir / "in", input);
  // The text travels through a file on standard input, so its bytes need no shell quoting; only
  // the paths are quoted.
  const std::string command = python() + " '" + script.string() + "' " + mode + " " + std::string(kKeyHex) + " < '" +
                              (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return testing::read_file(dir / "out");
}

TEST_F(ConfigTest, SealedValuesInteroperateWithAnIndependentAesGcm) {
  // Probes for the library first, so that a later nullopt from python_gcm is a real failure and
  // not a missing package.
  if (std::system((python() + " -c 'import cryptography' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  const std::string text = "sk-test ünïcode ✓";
  auto theirs = python_gcm("seal", text);
  ASSERT_TRUE(theirs);
  // The size counts bytes, not characters: the text has 17 characters in 21 bytes, so 60 + 42 =
  // 102. A line end added by the script would show up here as well.
  EXPECT_EQ(theirs->size(), 60 + 2 * text.size());
  EXPECT_EQ(decrypt_config_value(store_, *theirs).value(), text);

  auto ours = encrypt_config_value(store_, text);
  ASSERT_TRUE(ours);
  // Completes the other direction; a script that rejects the tag gives nullopt, which does not
  // equal the text.
  EXPECT_EQ(python_gcm("open", *ours), text);
}

}  // namespace
}  // namespace kestro::config

namespace kestro::config {
namespace {

// The table's one rule holds for every writer, the index's settings
// included: a secret-named key is stored only sealed, any other as given.
TEST_F(ConfigTest, TheTableStoresSecretKeysOnlySealedWhoeverWrites) {
  struct Case {
    std::string_view key;
    std::string_view value;
    bool stored;
  };
  // "ENC:00" is accepted although it could never be opened: the table checks the prefix alone and
  // leaves the rest to the store.
  const Case cases[] = {
      {"chat_api_key", "sk-plain", false},  {"Backup_Token", "plain", false},
      {"chat_api_key", "ENC:00", true},     {"pq16_codebook", "{\"centroids\":[]}", true},
      {"ivf_trained_at_count", "12", true},
  };
  for (const Case& c : cases) {
    // Stays held while raw and put_raw acquire connections of their own, so the pool must allow
    // more than one at a time.
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    EXPECT_EQ(static_cast<bool>(write_config_row(connection->get(), c.key, c.value)), c.stored) << c.key;
    EXPECT_EQ(raw(c.key) == std::optional<std::string>(c.value), c.stored) << c.key;
    // Leaves an empty row behind, so the second "chat_api_key" case replaces an existing row
    // instead of inserting one.
    put_raw(c.key, "");
  }
}

// The codebook's key goes through the configuration commands' rules like
// any other key and reads back through the table the index uses.
TEST_F(ConfigTest, AnIndexKeyIsSetThroughTheStoreLikeAnyOther) {
  ASSERT_TRUE(config_set(*pool_, store_, "pq16_codebook", "{\"centroids\":[]}"));
  EXPECT_EQ(raw("pq16_codebook"), "{\"centroids\":[]}");
  EXPECT_EQ(read_config_row(*pool_, "pq16_codebook").value(), "{\"centroids\":[]}");
  // The JSON text comes back as one string value; the store does not parse it.
  EXPECT_EQ(config_get(*pool_, store_, "pq16_codebook").value(), json::Value("{\"centroids\":[]}"));
}

}  // namespace
}  // namespace kestro::config
