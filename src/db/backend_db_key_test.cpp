/*
 * Runs the key functions against an in-memory credential store and a temporary folder in place of
 * the backend's data folder. The store records its writes, which lets the tests prove that an
 * entry was left alone and not merely rewritten with the same text. Cases that need an empty,
 * failing or forgetful store create their own beside the fixture's.
 */
#include "db/backend_db_key.h"

#include <gtest/gtest.h>

#include "platform/fake/memory_credential_store.h"
#include "tests/support/test_db.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;
using platform::MemoryCredentialStore;

const platform::CredentialAddress kCurrent{"kestro-ai", "backend-db-key"};
const platform::CredentialAddress kRetired{"kestro-ai", "backend-db-key-retired"};
const std::string kOldKey = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

class BackendKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::quiet_sqlcipher_log(); }

  fs::path dir() const { return dir_.path(); }
  // The table and row give the file content; an empty local.db would not count as encrypted.
  void make_encrypted_local_db() {
    auto c = Connection::open(testing::test_db_options(dir() / "local.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  }
  // Reads the store directly, past the code under test. A missing entry and a failed read both
  // give nullopt.
  std::optional<std::string> entry(const platform::CredentialAddress& a) {
    auto text = platform::read_credential(store_, a);
    if (!text) return std::nullopt;
    return *text;
  }

  testing::TempDir dir_;
  MemoryCredentialStore store_;
};

TEST_F(BackendKeyTest, NewInstallationGetsALowerCaseKeyAndNoRetiredKey) {
  auto retired = store_retired_backend_db_key(store_, dir());
  ASSERT_TRUE(retired);
  // Having no retired key is a success that holds nullopt, not a failure.
  EXPECT_FALSE(*retired);
  auto key = get_or_create_backend_db_key(store_, dir());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(entry(kCurrent), *key);
  // The second call must find the stored key; making another would lock out a database written
  // under the first.
  EXPECT_EQ(get_or_create_backend_db_key(store_, dir()).value(), *key);
}

TEST_F(BackendKeyTest, EncryptedLocalDbWithoutAnyKeyIsRefused) {
  make_encrypted_local_db();
  auto key = get_or_create_backend_db_key(store_, dir());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message,
            "local.db is encrypted but its key is in neither the keychain nor .db_key — refusing to create a new "
            "key, which would make it unreadable");
  EXPECT_TRUE(store_.writes().empty());

  // An empty or a plaintext local.db lets the creation go on.
  for (const std::string& content : {std::string(), std::string("SQLite format 3\0rest", 20)}) {
    // Each round needs its own store, or the key made for the empty file would be found in the
    // second round and the check of local.db never reached.
    MemoryCredentialStore fresh;
    testing::write_file(dir() / "local.db", content);
    EXPECT_TRUE(get_or_create_backend_db_key(fresh, dir()));
  }
}

TEST_F(BackendKeyTest, OldKeyFileIsCarriedIntoTheStoreThenRemovedAndASecondRunWritesNothing) {
  make_encrypted_local_db();
  // The newline checks the trimming: the entry is expected to hold the bare 64 digits.
  testing::write_file(dir() / ".db_key", kOldKey + "\n");

  auto retired = store_retired_backend_db_key(store_, dir());
  ASSERT_TRUE(retired) << retired.error().message;
  EXPECT_EQ(*retired, kOldKey);
  EXPECT_EQ(entry(kRetired), kOldKey);
  EXPECT_FALSE(fs::exists(dir() / ".db_key"));
  // local.db is encrypted and the file is gone by now, so it is the retired entry alone that
  // allows a new key.
  auto current = get_or_create_backend_db_key(store_, dir());
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_NE(*current, kOldKey);

  const auto writes = store_.writes().size();
  EXPECT_EQ(store_retired_backend_db_key(store_, dir()).value(), kOldKey);
  EXPECT_EQ(get_or_create_backend_db_key(store_, dir()).value(), *current);
  EXPECT_EQ(store_.writes().size(), writes);
}

TEST_F(BackendKeyTest, EntriesThatAreNotKeysOrDifferAreLeftUntouched) {
  struct Case {
    std::string stored;
    bool accepted;
  };
  // Lengths 63 and 65 lie on either side of the one accepted, and "g" is the first letter past the
  // hex digits.
  const Case cases[] = {
      {std::string(63, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(64, 'A'), true},  // upper case is returned as stored
      {std::string(65, 'a'), false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    ASSERT_TRUE(platform::write_credential(store, kCurrent, c.stored));
    auto key = get_or_create_backend_db_key(store, dir());
    if (c.accepted) {
      EXPECT_EQ(key.value(), c.stored);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message, "keychain entry exists but is not a 64-hex key — left untouched");
    }
    // The one write is the test's own, made above.
    EXPECT_EQ(store.writes().size(), 1u);
  }

  testing::write_file(dir() / ".db_key", kOldKey);
  ASSERT_TRUE(platform::write_credential(store_, kRetired, std::string(64, 'b')));
  auto retired = store_retired_backend_db_key(store_, dir());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message, "a different retired key is already stored — left untouched");
  EXPECT_TRUE(fs::exists(dir() / ".db_key"));  // not confirmed: the file stays

  fs::remove(dir() / ".db_key");
  // 80 digits would be refused as a current key but are valid as a retired one. With the file
  // removed, the entry is returned without a comparison.
  ASSERT_TRUE(platform::write_credential(store_, kRetired, std::string(80, 'c')));
  EXPECT_EQ(store_retired_backend_db_key(store_, dir()).value(), std::string(80, 'c'));
}

TEST_F(BackendKeyTest, ShortKeyFileStillAllowsANewKeyAndStoreFailuresAreReported) {
  make_encrypted_local_db();
  testing::write_file(dir() / ".db_key", std::string(20, 'a'));
  // 20 digits are too few for a key, so nothing is carried over and the file is kept.
  EXPECT_EQ(store_retired_backend_db_key(store_, dir()).value(), std::nullopt);
  EXPECT_TRUE(fs::exists(dir() / ".db_key"));
  // The short file still exists, which is enough to get past the refusal although local.db is
  // encrypted.
  EXPECT_TRUE(get_or_create_backend_db_key(store_, dir()));

  MemoryCredentialStore failing;
  failing.fail(MemoryCredentialStore::Operation::kRead, platform::platform_failure("dbus went away"));
  auto key = get_or_create_backend_db_key(failing, dir());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "keychain read failed: Platform secure storage failure: dbus went away");
  // The failed read ends the call before a key is made, so a passing store failure cannot lead to
  // a second key.
  EXPECT_TRUE(failing.writes().empty());

  MemoryCredentialStore forgetful;
  // Writes now report success but leave no entry, so only reading back can reveal the loss.
  forgetful.set_ignore_writes(true);
  testing::write_file(dir() / ".db_key", kOldKey);
  auto retired = store_retired_backend_db_key(forgetful, dir());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message, "keychain did not return the retired key just stored");
  EXPECT_TRUE(fs::exists(dir() / ".db_key"));
  // The file that was kept lets this call past the refusal and on to its own write, which is lost
  // in the same way.
  auto current = get_or_create_backend_db_key(forgetful, dir());
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message, "keychain did not return the key just stored");
}

}  // namespace
}  // namespace kestro::db
