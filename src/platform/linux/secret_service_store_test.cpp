// Runs against a real Secret Service: the test command starts a throwaway
// gnome-keyring in a private D-Bus session (scripts/with-keyring.sh).
#include "platform/linux/secret_service_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kestro::platform {
namespace {

// Entry names of this test only, so a run never meets an entry of the program.
std::string test_user(const std::string& what) { return "kestro-test-" + what + "-" + std::to_string(::getpid()); }

// secret-tool, the stock command-line client, stands in for "another program".
bool secret_tool_store(const std::string& attributes, const std::string& secret) {
  const std::string command = "secret-tool store --label=kestro-test " + attributes;
  FILE* pipe = ::popen(command.c_str(), "w");
  if (!pipe) return false;
  std::fwrite(secret.data(), 1, secret.size(), pipe);
  return ::pclose(pipe) == 0;
}

std::string secret_tool_search(const std::string& target) {
  const std::string command = "secret-tool search --all target " + target + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run under scripts/with-keyring.sh (a private session bus with an unlocked keyring)";
    store_ = make_secret_service_store();
  }
  std::unique_ptr<CredentialStore> store_;
};

TEST_F(SecretServiceStoreTest, SetGetDeleteInTheStoredForm) {
  const std::string user = test_user("roundtrip");
  const CredentialAddress address{"kestro-ai", user};
  const std::string value = "k\xC3\xA9y \xE2\x82\xAC \xF0\x9F\x98\x80";

  EXPECT_EQ(keychain_get(*store_, user), std::nullopt);
  EXPECT_EQ(read_credential(*store_, address).error(), no_entry_failure());
  ASSERT_TRUE(keychain_set(*store_, user, value));
  EXPECT_EQ(keychain_get(*store_, user), value);

  // The item holds the UTF-16LE bytes and keeps the whole address.
  auto stored = store_->read(address);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->blob, *encode_credential_value(value));
  const std::string listing = secret_tool_search(address.target());
  EXPECT_NE(listing.find("attribute.service = kestro-ai"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.username = " + user), std::string::npos) << listing;

  // Replacing keeps one item.
  ASSERT_TRUE(keychain_set(*store_, user, "second"));
  EXPECT_EQ(keychain_get(*store_, user), "second");
  EXPECT_EQ(count(secret_tool_search(address.target()), "[/"), 1u);

  keychain_delete(*store_, user);
  EXPECT_EQ(keychain_get(*store_, user), std::nullopt);
  EXPECT_EQ(delete_credential(*store_, address).error(), no_entry_failure());
  keychain_delete(*store_, user);  // absent: returns normally
}

TEST_F(SecretServiceStoreTest, AValueOverTheLimitIsRefusedAndTheOldValueStays) {
  const std::string user = test_user("limit");
  ASSERT_TRUE(keychain_set(*store_, user, std::string(1280, '7')));
  EXPECT_EQ(keychain_get(*store_, user), std::string(1280, '7'));

  auto refused = keychain_set(*store_, user, std::string(1281, '8'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "KEYRING_ERROR: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(keychain_get(*store_, user), std::string(1280, '7'));
  keychain_delete(*store_, user);
}

TEST_F(SecretServiceStoreTest, ReadsEntriesAnotherProgramStored) {
  // An odd number of bytes cannot be UTF-16 code units. secret-tool stores
  // its standard input byte for byte, so "abc" is stored as three bytes.
  const std::string odd_user = test_user("odd");
  const CredentialAddress odd{"kestro-ai", odd_user};
  ASSERT_TRUE(secret_tool_store("target " + odd.target() + " service kestro-ai username " + odd_user, "abc"));
  EXPECT_EQ(store_->read(odd)->blob, "abc");
  EXPECT_EQ(read_credential(*store_, odd).error(), bad_encoding_failure());
  EXPECT_EQ(keychain_get(*store_, odd_user), std::nullopt);
  // A caller that creates missing keys must leave it alone.
  auto ensured = ensure_credential(*store_, odd, [] { return std::string(64, 'a'); });
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, CredentialFailureKind::kBadEncoding);
  EXPECT_EQ(store_->read(odd)->blob, "abc");
  keychain_delete(*store_, odd_user);

  // Service "kestro" is written by the Drive sign-in, not by us: a UTF-16LE
  // item found by its target name alone, whatever its other attributes.
  const CredentialAddress drive{"kestro", test_user("gdrive_backup_folder_id")};
  ASSERT_TRUE(secret_tool_store("target " + drive.target(), std::string("f\0o\0l\0d\0", 8)));
  auto folder = read_credential(*store_, drive);
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(*folder, "fold");

  // Writing it replaces that item in place and gives it our attributes.
  ASSERT_TRUE(write_credential(*store_, drive, "renamed"));
  const std::string listing = secret_tool_search(drive.target());
  EXPECT_EQ(count(listing, "[/"), 1u) << listing;
  EXPECT_NE(listing.find("attribute.username = " + drive.user), std::string::npos) << listing;
  EXPECT_EQ(*read_credential(*store_, drive), "renamed");
  ASSERT_TRUE(delete_credential(*store_, drive));
}

}  // namespace
}  // namespace kestro::platform
