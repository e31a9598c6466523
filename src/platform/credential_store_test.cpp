/*
 * Exercises the credential layer against an in-memory store: the codec between UTF-8 text and
 * stored UTF-16 bytes, the general set, get and delete operations, and the creation of a key whose
 * entry is missing. Tests script failures or plant raw bytes in the store, then check both the
 * returned result and what the store holds. The store also records writes it refuses, so the size
 * of that record shows whether a call got as far as the store. Stores are local to a test or to
 * one loop pass, so no entry or scripted failure carries over.
 */
#include "platform/credential_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/memory_credential_store.h"

namespace kestro::platform {
namespace {

using Op = MemoryCredentialStore::Operation;

// Addresses the same entry that the general operations reach with the user name "vault-key"; the
// replacement check further down relies on this.
const CredentialAddress kVault{std::string(kServiceKestroAi), std::string(credential_entry::kVaultKey)};

// Builds the expected bytes without the codec under test, low byte first: U+20AC becomes AC 20.
// Surrogate pairs need no handling here because the input is already split into code units.
std::string utf16le(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Checks the exact bytes as well as the round trip, since an encoder and decoder that both swapped
// the byte order would still agree with each other. U+1F600 is the pair D83D DE00, stored as 3D D8
// 00 DE. The case with an embedded NUL passes its length explicitly, because a plain literal would
// end at the "a".
TEST(CredentialValueCodec, RoundTripsTextAsUtf16LittleEndian) {
  struct Case {
    std::string text;
    std::u16string units;
  };
  const std::vector<Case> cases = {
      {"", u""},
      {"0123abcdef", u"0123abcdef"},
      {"caf\xC3\xA9", u"caf\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto blob = encode_credential_value(c.text);
    ASSERT_TRUE(blob) << blob.error().text;
    EXPECT_EQ(*blob, utf16le(c.units));
    auto text = decode_credential_value(*blob);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(CredentialValueCodec, RefusesWhatIsNotUtf16OrUtf8) {
  // Units are stored low byte first, so the bytes 00 D8 are the unit D800. The explicit lengths
  // keep the zero bytes, where a plain literal would be cut short.
  const std::vector<std::string> bad_blobs = {
      "abc",                               // odd byte count
      std::string("\x00\xD8", 2),          // high surrogate at the end
      std::string("\x00\xD8\x41\x00", 4),  // high surrogate without its low half
      std::string("\x41\x00\x00\xDC", 4),  // lone low surrogate
  };
  for (const auto& blob : bad_blobs) {
    auto text = decode_credential_value(blob);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), bad_encoding_failure());
    EXPECT_EQ(text.error().text, "Data is not UTF-8 encoded");
  }
  // In order: a byte that cannot occur in UTF-8, an overlong form of "/", the surrogate U+D800
  // encoded directly, a three-byte sequence missing its last byte, and U+110000, one past the last
  // code point.
  const std::vector<std::string> bad_texts = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"};
  for (const auto& text : bad_texts) {
    auto blob = encode_credential_value(text);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().kind, CredentialFailureKind::kBadEncoding);
  }
}

TEST(Keychain, SetGetDeleteUnderServiceKestroAi) {
  MemoryCredentialStore store;
  EXPECT_EQ(keychain_get(store, "master-pin"), std::nullopt);
  keychain_delete(store, "master-pin");  // absent: not an error

  // Mixes characters of one, two, three and four UTF-8 bytes, so the stored form checked below
  // cannot be a plain widening of the bytes.
  const std::string value = "$argon2id$v=19$\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  ASSERT_TRUE(keychain_set(store, "master-pin", value));
  EXPECT_EQ(keychain_get(store, "master-pin"), value);
  EXPECT_EQ(store.blob({"kestro-ai", "master-pin"}), utf16le(u"$argon2id$v=19$\u00e9\u20ac\U0001F600"));
  EXPECT_EQ(store.blob({"kestro", "master-pin"}), std::nullopt);

  keychain_delete(store, "master-pin");
  EXPECT_EQ(keychain_get(store, "master-pin"), std::nullopt);
}

TEST(Keychain, LimitsAreCheckedBeforeTheStoreAndKeepTheOldValue) {
  MemoryCredentialStore store;
  // The largest value that fits: 1280 ASCII characters take two bytes each, 2560 in all. It is
  // also the old value that has to survive the refusals below.
  ASSERT_TRUE(keychain_set(store, "access-token", std::string(1280, 'x')));
  EXPECT_EQ(store.blob({"kestro-ai", "access-token"})->size(), 2560u);

  struct Case {
    std::string user;
    std::string value;
    std::string error;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two code units
  std::string emojis_641;
  // 641 characters of two code units each make 1282 units, or 2564 stored bytes, just over the
  // limit. Counting characters instead of units would let this value through.
  for (int i = 0; i < 641; ++i) emojis_641 += emoji;
  const std::vector<Case> cases = {
      {"access-token", std::string(1281, 'y'),
       "KEYRING_ERROR: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {"access-token", emojis_641,
       "KEYRING_ERROR: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {std::string(514, 'u'), "v", "KEYRING_ERROR: Attribute 'user' is longer than platform limit of 513 chars"},
      {"access-token", "\xFF", "KEYRING_ERROR: Data is not UTF-8 encoded"},
  };
  // Cases reuse the one store on purpose: the checks after the loop show that none of them changed
  // the entry or added to the write record.
  for (const auto& c : cases) {
    auto set = keychain_set(store, c.user, c.value);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, c.error);
  }
  EXPECT_EQ(keychain_get(store, "access-token"), std::string(1280, 'x'));
  EXPECT_EQ(store.writes().size(), 1u) << "a refused value must never reach the store";

  // The limits are on the stored form: 513 bytes of user name and 640
  // characters outside the basic plane (1280 code units) still fit.
  EXPECT_TRUE(keychain_set(store, std::string(513, 'u'), "v"));
  // Dropping one emoji from the front leaves 640, which is 1280 units and exactly 2560 bytes.
  EXPECT_TRUE(keychain_set(store, "refresh-token", emojis_641.substr(emoji.size())));
  // A target name past its limit can only come from a long service.
  auto long_target = write_credential(store, {std::string(32766, 's'), "u"}, "v");
  ASSERT_FALSE(long_target);
  EXPECT_EQ(long_target.error().text, "Attribute 'target' is longer than platform limit of 32767 chars");
  // Reading applies the limit too: the answer is "too long", not "no entry", although nothing is
  // stored there.
  EXPECT_EQ(read_credential(store, {std::string(32766, 's'), "u"}).error().kind, CredentialFailureKind::kTooLong);
}

TEST(Keychain, FailuresGiveNothingOnReadAndTheirTextOnWrite) {
  struct Case {
    CredentialFailure failure;
    std::string set_error;
  };
  const std::vector<Case> cases = {
      {no_storage_access_failure("no session bus"),
       "KEYRING_ERROR: Couldn't access platform secure storage: no session bus"},
      {platform_failure("org.freedesktop.Secret.Error.IsLocked"),
       "KEYRING_ERROR: Platform secure storage failure: org.freedesktop.Secret.Error.IsLocked"},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    // Stored before the failures are set, so the empty read below comes from the failure and not
    // from a missing entry.
    ASSERT_TRUE(keychain_set(store, "pin-attempts", "2"));
    store.fail(Op::kRead, c.failure);
    store.fail(Op::kWrite, c.failure);
    store.fail(Op::kRemove, c.failure);
    EXPECT_EQ(keychain_get(store, "pin-attempts"), std::nullopt);
    auto set = keychain_set(store, "pin-attempts", "3");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, c.set_error);
    // Has no result to check; the call must simply return although the store refuses the removal.
    keychain_delete(store, "pin-attempts");
    // Unlike keychain_get, which turns a failure into nothing, this call hands on the store's
    // failure unchanged.
    auto read = read_credential(store, {"kestro-ai", "pin-attempts"});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.failure);
  }
  // An odd-length stored form reads as nothing, and as bad encoding for owners.
  MemoryCredentialStore store;
  // Planted directly, because the encoder produces two bytes per unit and so could not write
  // three.
  store.put_blob({"kestro-ai", "pin-attempts"}, "abc");
  EXPECT_EQ(keychain_get(store, "pin-attempts"), std::nullopt);
  EXPECT_EQ(read_credential(store, {"kestro-ai", "pin-attempts"}).error(), bad_encoding_failure());
}

// The service is part of the target name, so the same user name under "kestro" and "kestro-ai"
// means two separate entries. The last check would fail if the general read fell back to the other
// service.
TEST(Keychain, FindsAnEntryAnotherProgramWroteUnderServiceKestro) {
  MemoryCredentialStore store;
  const CredentialAddress folder{"kestro", std::string(credential_entry::kGdriveBackupFolderId)};
  EXPECT_EQ(folder.target(), "gdrive_backup_folder_id.kestro");
  store.put_blob(folder, utf16le(u"1AbC-folder"));
  auto read = read_credential(store, folder);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "1AbC-folder");
  EXPECT_EQ(keychain_get(store, credential_entry::kGdriveBackupFolderId), std::nullopt)
      << "the general operations only use service kestro-ai";
}

// A key is created only when the store says there is no such entry: a store
// that fails in any other way may still hold the key existing data needs.
TEST(EnsureCredential, WritesNothingWhenTheStoreFailsInAnyWay) {
  struct Case {
    const char* name;
    CredentialAddress address;
    std::function<void(MemoryCredentialStore&)> arrange;
    CredentialFailureKind kind;
  };
  // One past the 513 limit on user names, so this case fails by its address alone and its arrange
  // step does nothing.
  const CredentialAddress long_user{"kestro-ai", std::string(514, 'k')};
  const std::vector<Case> cases = {
      {"no storage access", kVault,
       [](MemoryCredentialStore& s) { s.fail(Op::kRead, no_storage_access_failure("no bus")); },
       CredentialFailureKind::kNoStorageAccess},
      {"platform failure", kVault, [](MemoryCredentialStore& s) { s.fail(Op::kRead, platform_failure("timed out")); },
       CredentialFailureKind::kPlatformFailure},
      {"bad encoding: odd length", kVault, [](MemoryCredentialStore& s) { s.put_blob(kVault, "abc"); },
       CredentialFailureKind::kBadEncoding},
      {"bad encoding: lone surrogate", kVault,
       [](MemoryCredentialStore& s) { s.put_blob(kVault, std::string("\x00\xD8", 2)); },
       CredentialFailureKind::kBadEncoding},
      {"bad encoding reported by the store", kVault,
       [](MemoryCredentialStore& s) { s.fail(Op::kRead, bad_encoding_failure()); },
       CredentialFailureKind::kBadEncoding},
      {"too long", long_user, [](MemoryCredentialStore&) {}, CredentialFailureKind::kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    c.arrange(store);
    // Counts calls of the key maker. Zero shows that the read failure ended the call before a key
    // was made, which the empty write record alone would not prove.
    int made = 0;
    auto ensured = ensure_credential(store, c.address, [&] {
      ++made;
      return std::string(64, 'a');
    });
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().kind, c.kind);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(store.writes().empty());
  }
}

TEST(EnsureCredential, CreatesOnlyAMissingEntryAndKeepsAnExistingOne) {
  MemoryCredentialStore store;
  const std::string key(64, 'b');
  auto created = ensure_credential(store, kVault, [&] { return key; });
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->value, key);
  // Must stop the test on a mismatch, since the next line indexes the first record.
  ASSERT_EQ(store.writes().size(), 1u);
  EXPECT_EQ(store.writes()[0].address, kVault);

  // Offers a different key, so getting the first one back shows that the stored value won and this
  // maker's result was not used.
  auto again = ensure_credential(store, kVault, [] { return std::string(64, 'c'); });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->value, key);
  EXPECT_EQ(store.writes().size(), 1u);

  // An owner's rule may refuse a text that was read fine; it is replaced.
  ASSERT_TRUE(keychain_set(store, "vault-key", "short"));
  // "short" has 5 characters and fails the rule, so the entry counts as unusable and is made anew.
  // Without such a rule, the call above returned the existing text as it was.
  auto usable = [](std::string_view v) { return v.size() >= 64; };
  auto replaced = ensure_credential(
      store, kVault, [] { return std::string(64, 'd'); }, usable);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->created);
  EXPECT_EQ(keychain_get(store, "vault-key"), std::string(64, 'd'));

  // A write that fails after a true "no entry" is reported as it is.
  MemoryCredentialStore failing;
  // Only writes fail here; the read still answers "no entry", which takes the call past the key
  // maker to the write.
  failing.fail(Op::kWrite, no_storage_access_failure("locked"));
  auto failed = ensure_credential(failing, kVault, [] { return std::string(64, 'e'); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Couldn't access platform secure storage: locked");
}

}  // namespace
}  // namespace kestro::platform
