// The Secret Service store on a machine without a session bus. A binary of
// its own: GLib keeps the first session-bus connection of a process, so the
// bus must be gone before anything in the process has connected.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "tests/support/temp_dir.h"

namespace kestro::platform {
namespace {

constexpr std::string_view kNoAccess = "Couldn't access platform secure storage: ";

// Counts the writes that reach the real store.
class CountingStore final : public CredentialStore {
 public:
  explicit CountingStore(CredentialStore& inner) : inner_(inner) {}
  std::string_view name() const override { return inner_.name(); }
  CredentialResult<StoredCredential> read(const CredentialAddress& a) override { return inner_.read(a); }
  CredentialStatus write(const CredentialAddress& a, const StoredCredential& e) override {
    ++writes;
    return inner_.write(a, e);
  }
  CredentialStatus remove(const CredentialAddress& a) override {
    ++writes;
    return inner_.remove(a);
  }
  int writes = 0;

 private:
  CredentialStore& inner_;
};

TEST(SecretServiceWithoutSessionBus, ReportsNoStorageAccessAndNeverFallsBack) {
  testing::TempDir dir;
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-bus").string());
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  testing::ScopedEnv choice("KESTRO_CREDENTIAL_STORE", std::nullopt);
  const std::filesystem::path data = dir / "com.kestro.desktop";

  auto opened = open_credential_store(data);
  ASSERT_TRUE(opened);
  CredentialStore& store = **opened;
  ASSERT_EQ(store.name(), "secret-service");

  auto read = read_credential(store, {"kestro-ai", "vault-key"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialFailureKind::kNoStorageAccess);
  ASSERT_EQ(read.error().text.rfind(kNoAccess, 0), 0u) << read.error().text;
  EXPECT_GT(read.error().text.size(), kNoAccess.size()) << "the system's reason follows the text";

  auto set = keychain_set(store, "vault-key", std::string(64, 'a'));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message.rfind("KEYRING_ERROR: " + std::string(kNoAccess), 0), 0u) << set.error().message;
  EXPECT_EQ(keychain_get(store, "vault-key"), std::nullopt);
  keychain_delete(store, "vault-key");

  CountingStore counting(store);
  auto ensured = ensure_credential(counting, {"kestro-ai", "vault-key"}, [] { return std::string(64, 'a'); });
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, CredentialFailureKind::kNoStorageAccess);
  EXPECT_EQ(counting.writes, 0);

  EXPECT_FALSE(std::filesystem::exists(data)) << "a failing keyring must not fall back to the file store";
}

}  // namespace
}  // namespace kestro::platform
