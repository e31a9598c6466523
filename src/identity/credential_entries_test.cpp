/*
 * Exercises the salt and token functions against an in-memory credential store that can be told to
 * fail chosen operations and that records its writes. The tests look at both sides of a call: what
 * it returned, and what the store holds or recorded afterwards. That is how they show that a good
 * salt is left untouched and that a failure does not yield a salt the store does not hold.
 */
#include "identity/credential_entries.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "platform/fake/memory_credential_store.h"

namespace kestro::identity {
namespace {

using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Operation;

const platform::CredentialAddress kSalt{"kestro-ai", "installation-salt"};

// Folds every read failure into an empty result, so it tells whether text can be read but not why
// it cannot.
std::optional<std::string> stored(platform::CredentialStore& store, const platform::CredentialAddress& address) {
  auto text = platform::read_credential(store, address);
  if (!text) return std::nullopt;
  return *text;
}

TEST(CredentialEntriesTest, InstallationSaltIsReplacedOnlyWhenMissingOrMalformed) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool kept;
  };
  // The cases sit close to the rule on both sides: 32 hexadecimal characters in either letter case
  // are kept, while one fewer, one more, or the letter just past f brings a fresh salt.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"31 characters", std::string(31, 'a'), false},
      {"33 characters", std::string(33, 'a'), false},
      {"32 non-hex characters", std::string(32, 'g'), false},
      {"empty", std::string(), false},
      {"valid lower case", "00112233445566778899aabbccddeeff", true},
      {"valid upper case", "00112233445566778899AABBCCDDEEFF", true},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    if (c.before) {
      ASSERT_TRUE(platform::write_credential(store, kSalt, *c.before));
    }
    auto salt = get_installation_salt(store);
    ASSERT_TRUE(salt) << c.what << ": " << salt.error().message;
    const std::string now = stored(store, kSalt).value();
    if (c.kept) {
      // Comparing the text as well as the bytes shows that an upper-case salt is not rewritten in
      // lower case.
      EXPECT_EQ(now, *c.before) << c.what;
      EXPECT_EQ(from_hex(*c.before).value(), std::vector<std::uint8_t>(salt->begin(), salt->end())) << c.what;
    } else {
      EXPECT_EQ(now.size(), 32u) << c.what;
      // The returned salt must be the stored one, not a second random draw.
      EXPECT_EQ(now, to_hex(*salt)) << c.what;
    }
    // Every later call returns the same salt and writes nothing.
    const auto writes = store.writes().size();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(get_installation_salt(store).value(), *salt) << c.what;
    }
    EXPECT_EQ(store.writes().size(), writes) << c.what;
  }
  // Two installations get different salts.
  MemoryCredentialStore a, b;
  // Two independent draws of 16 random bytes are too unlikely to be equal for this to fail by
  // chance.
  EXPECT_NE(get_installation_salt(a).value(), get_installation_salt(b).value());
}

TEST(CredentialEntriesTest, AnUnreadableOrUnwritableSaltIsAnErrorNeverAStraySalt) {
  {
    MemoryCredentialStore store;
    ASSERT_TRUE(platform::write_credential(store, kSalt, "00112233445566778899aabbccddeeff"));
    // Counted after the set-up write, so only a write by the code under test can change it.
    const auto before = store.writes().size();
    for (const auto& failure : {platform::platform_failure("IsLocked"), platform::no_storage_access_failure("no bus"),
                                platform::bad_encoding_failure()}) {
      store.fail(Op::kRead, failure);
      auto salt = get_installation_salt(store);
      ASSERT_FALSE(salt);
      EXPECT_EQ(salt.error().message, failure.text);
    }
    EXPECT_EQ(store.writes().size(), before);  // nothing written over the old salt
  }
  MemoryCredentialStore store;
  // Reading still works here: the entry is found missing, a fresh salt is made, and storing it is
  // the step that fails.
  store.fail(Op::kWrite, platform::platform_failure("read-only"));
  auto salt = get_installation_salt(store);
  ASSERT_FALSE(salt);
  EXPECT_EQ(salt.error().message, "Platform secure storage failure: read-only");
  EXPECT_FALSE(stored(store, kSalt));
}

TEST(CredentialEntriesTest, TokensUseTheirOwnEntriesAndTheStoresTexts) {
  MemoryCredentialStore store;
  ASSERT_TRUE(write_session_token(store, "refresh-value", true));
  // Only the refresh token exists so far, so a mix-up of the two entries would make this read
  // succeed.
  auto access = read_session_token(store, false);
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().message, "No matching entry found in secure storage");
  EXPECT_EQ(read_session_token(store, true).value(), "refresh-value");
  ASSERT_TRUE(write_session_token(store, "access-value", false));
  ASSERT_TRUE(write_session_token(store, "refresh-2", true));
  EXPECT_EQ(read_session_token(store, false).value(), "access-value");
  EXPECT_EQ(read_session_token(store, true).value(), "refresh-2");

  store.put_blob({"kestro-ai", "access-token"}, "\x01");  // an odd byte count is not UTF-16 text
  EXPECT_EQ(read_session_token(store, false).error().message, "Data is not UTF-8 encoded");
  store.fail(Op::kWrite, platform::no_storage_access_failure("no bus"));
  EXPECT_EQ(write_session_token(store, "x", false).error().message, "Couldn't access platform secure storage: no bus");
  // A failure set on the store lasts until it is cleared, so the write below needs this.
  store.clear_failures();
  ASSERT_TRUE(write_session_token(store, "access-value", false));
  delete_refresh_token(store);  // the access token stays
  EXPECT_EQ(read_session_token(store, false).value(), "access-value");
  EXPECT_FALSE(read_session_token(store, true));

  // Deleting runs both deletions whatever the first did, and never fails.
  store.fail_entry(Op::kRemove, "access-token", platform::platform_failure("stuck"));
  delete_session_tokens(store);
  EXPECT_TRUE(read_session_token(store, false));
  // The message is checked, not just the failure, because it proves that the entry is gone rather
  // than unreadable.
  EXPECT_EQ(read_session_token(store, true).error().message, "No matching entry found in secure storage");
  store.clear_failures();
  delete_session_tokens(store);
  // The second call finds both entries already missing and must still return normally.
  delete_session_tokens(store);
  EXPECT_FALSE(read_session_token(store, false));
  // Attempts on missing entries are recorded too, so the last two records show the order within
  // the final call.
  const auto writes = store.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2].address.user, "access-token");
  EXPECT_EQ(writes.back().address.user, "refresh-token");
}

}  // namespace
}  // namespace kestro::identity
