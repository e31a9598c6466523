/*
 * Checks when a vault key is created, replaced or left alone, and how its text and byte forms
 * differ, using an in-memory credential store. The recorded writes matter as much as the results,
 * since an unwanted write would mean that an existing key was lost. Each test starts from a fresh
 * store, so a write count covers that test alone.
 */
#include "identity/vault_key.h"

#include <gtest/gtest.h>

#include "platform/fake/memory_credential_store.h"

namespace kestro::identity {
namespace {

using platform::CredentialFailureKind;
using platform::MemoryCredentialStore;

const platform::CredentialAddress kAddress{"kestro-ai", "vault-key"};

bool is_lower_hex_key(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(VaultKey, CreatedOnceWhenMissingAndKeptAfterwards) {
  MemoryCredentialStore store;
  ASSERT_TRUE(ensure_vault_key(store));
  auto first = read_vault_key_text(store);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_lower_hex_key(*first));
  ASSERT_TRUE(ensure_vault_key(store));
  EXPECT_EQ(read_vault_key_text(store), first);
  // The single write is the first creation; the second call must add none.
  EXPECT_EQ(store.writes().size(), 1u);
}

TEST(VaultKey, ShortKeyReplacedLongOrOddKeyKept) {
  MemoryCredentialStore store;
  // 63 characters is one below the limit, so this is the longest text that still gets replaced.
  ASSERT_TRUE(platform::write_credential(store, kAddress, std::string(63, 'a')));
  ASSERT_TRUE(ensure_vault_key(store));
  EXPECT_TRUE(is_lower_hex_key(*read_vault_key_text(store)));

  const std::string odd(65, 'z');  // not hex, but long enough: never replaced
  ASSERT_TRUE(platform::write_credential(store, kAddress, odd));
  const auto writes = store.writes().size();
  ASSERT_TRUE(ensure_vault_key(store));
  EXPECT_EQ(store.writes().size(), writes);
  EXPECT_EQ(read_vault_key_text(store), odd);  // the passphrase is the text whole
  EXPECT_FALSE(read_vault_key(store));         // but it seals nothing
}

TEST(VaultKey, UnavailableStoreNeverGetsANewKey) {
  for (auto kind : {CredentialFailureKind::kNoStorageAccess, CredentialFailureKind::kPlatformFailure,
                    CredentialFailureKind::kBadEncoding}) {
    MemoryCredentialStore store;
    store.fail(MemoryCredentialStore::Operation::kRead, {kind, "locked"});
    auto ensured = ensure_vault_key(store);
    ASSERT_FALSE(ensured);
    // The failure kind has to come through unchanged, because callers use it to tell a missing key
    // from an unavailable store.
    EXPECT_EQ(ensured.error().kind, kind);
    // The store may still hold a key that it cannot give out now, so writing a new one would
    // destroy it.
    EXPECT_TRUE(store.writes().empty());
    EXPECT_FALSE(read_vault_key_text(store));
    EXPECT_FALSE(read_vault_key(store));
  }
}

TEST(VaultKey, SealingFormDecodesEitherCase) {
  struct Case {
    std::string text;
    bool usable;
  };
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {lower, true},
      {upper, true},
      {lower + "ab", true},  // 33 bytes: the first 32 are the key
      {lower + "a", false},  // odd length
      {lower.substr(0, 62), false},
      {"0g" + lower.substr(2), false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    ASSERT_TRUE(platform::write_credential(store, kAddress, c.text));
    auto key = read_vault_key(store);
    EXPECT_EQ(key.has_value(), c.usable) << c.text;
    if (key) {
      // Byte 10 comes from the pair aa or AA, so it covers both letter cases. Byte 31 is the last
      // one kept, which shows that the 33-byte text is cut at its end.
      EXPECT_EQ((*key)[0], 0x00);
      EXPECT_EQ((*key)[10], 0xAA);
      EXPECT_EQ((*key)[31], 0xFF);
    }
  }
}

}  // namespace
}  // namespace kestro::identity
