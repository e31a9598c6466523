/*
 * Exercises the file store on real temporary folders: persistence, simulated crashes, damaged
 * files, loose permissions and the choice of store. Crashes come from hooks that stop a write at a
 * given point, and a fresh store on the same folder then plays the restarted program. The checks
 * look both at the values returned and at what is left on disk, since a correct error with an
 * altered file would still lose secrets.
 */
#include "platform/linux/file_credential_store.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both addresses share a service and differ only in the user, so a lookup that ignored the user
// would mix them up.
const CredentialAddress kFileVault{"kestro-ai", "vault-key"};
const CredentialAddress kSalt{"kestro-ai", "installation-salt"};

// The mask keeps the set-id and sticky bits too, so a comparison with 0600 also shows that none of
// those is set.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Counts whatever is not the credential file itself, so a leftover is noticed under any name.
std::vector<fs::path> temp_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename() != kCredentialFileName) out.push_back(e.path());
  }
  return out;
}

TEST(FileCredentialStore, KeepsEntriesAcrossInstancesInAPrivateFile) {
  TempDir dir;
  const fs::path folder = dir / "com.kestro.desktop";
  // Whatever the process's umask, the file holding secrets is the user's alone.
  mode_t old_umask = ::umask(0);
  {
    FileCredentialStore store(folder);
    EXPECT_EQ(read_credential(store, kFileVault).error(), no_entry_failure());
    EXPECT_EQ(delete_credential(store, kFileVault).error(), no_entry_failure());
    ASSERT_TRUE(write_credential(store, kFileVault, std::string(64, 'a')));
    ASSERT_TRUE(write_credential(store, kSalt, "\xC3\xA9t\xC3\xA9"));
    // The second write to this address takes the replacing branch; the salt written in between
    // must survive it.
    ASSERT_TRUE(write_credential(store, kFileVault, std::string(64, 'b')));
  }
  ::umask(old_umask);
  const fs::path file = folder / kCredentialFileName;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(temp_files(folder).empty());

  FileCredentialStore reopened(folder);
  EXPECT_EQ(*read_credential(reopened, kFileVault), std::string(64, 'b'));
  EXPECT_EQ(*read_credential(reopened, kSalt), "\xC3\xA9t\xC3\xA9");
  // Same user, other service: "vault-key.kestro" must not match the stored "vault-key.kestro-ai".
  EXPECT_EQ(read_credential(reopened, {"kestro", "vault-key"}).error().kind, CredentialFailureKind::kNoEntry);
  auto stored = reopened.read(kSalt);
  ASSERT_TRUE(stored);
  // The five UTF-8 bytes are three characters, stored as UTF-16LE: E9 00, 74 00, E9 00. The
  // explicit length 6 is needed because the literal holds zero bytes, at which a plain conversion
  // would stop.
  EXPECT_EQ(stored->blob, std::string("\xE9\x00t\x00\xE9\x00", 6));
  EXPECT_EQ(stored->comment, kCredentialComment);

  ASSERT_TRUE(delete_credential(reopened, kFileVault));
  EXPECT_EQ(read_credential(reopened, kFileVault).error().kind, CredentialFailureKind::kNoEntry);
  EXPECT_EQ(*read_credential(reopened, kSalt), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(mode_of(file), 0600u);
}

// A crash at any point of a write leaves the old or the new file whole.
TEST(FileCredentialStore, ACrashedWriteLeavesTheOldOrTheNewValueNeverATornFile) {
  enum class Crash { kBeforeRename, kBeforeRenameTornTemp, kAfterRename };
  struct Case {
    const char* name;
    Crash crash;
    std::string expected;
  };
  const std::string old_key(64, 'a');
  const std::string new_key(64, 'f');
  const std::vector<Case> cases = {
      {"before the rename", Crash::kBeforeRename, old_key},
      {"before the rename, temporary file half written", Crash::kBeforeRenameTornTemp, old_key},
      {"after the rename", Crash::kAfterRename, new_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      FileCredentialStore store(dir.path());
      ASSERT_TRUE(write_credential(store, kFileVault, old_key));
      // A second entry that the crashing write does not address, to show that the rewrite of the
      // whole file keeps it.
      ASSERT_TRUE(write_credential(store, kSalt, std::string(32, '5')));
    }
    FileCredentialStoreHooks hooks;
    if (c.crash == Crash::kAfterRename) {
      // The write reports failure although the new value is already in place, which is why this
      // case expects new_key.
      hooks.after_rename = [] { return false; };
    } else {
      hooks.before_rename = [torn = c.crash == Crash::kBeforeRenameTornTemp](const fs::path& temp) {
        // Halving the temporary file stands for data that never reached the disk. The old value
        // must still be read, as readers open only the final name.
        if (torn) fs::resize_file(temp, fs::file_size(temp) / 2);
        return false;
      };
    }
    FileCredentialStore crashing(dir.path(), hooks);
    auto written = write_credential(crashing, kFileVault, new_key);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CredentialFailureKind::kPlatformFailure);

    FileCredentialStore after_restart(dir.path());
    EXPECT_EQ(*read_credential(after_restart, kFileVault), c.expected);
    EXPECT_EQ(*read_credential(after_restart, kSalt), std::string(32, '5'));
    // The next write clears what the crash left behind.
    ASSERT_TRUE(write_credential(after_restart, kSalt, std::string(32, '6')));
    EXPECT_TRUE(temp_files(dir.path()).empty());
    EXPECT_EQ(*read_credential(after_restart, kFileVault), c.expected);
  }
}

TEST(FileCredentialStore, ADamagedFileIsReportedWithItsCauseAndNeverOverwritten) {
  struct Case {
    std::optional<std::string> content;  // nullopt: a folder in the file's place
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"", "the file is empty"},
      {"not a credential file\n", "its first line is not \"kestro-credential-store 1\""},
      {"kestro-credential-store 2\n6b 76 00 6100\n", "format version 2, which this program does not read"},
      {"kestro-credential-store 1\n6b 76 00 6100", "line 2 is cut off"},
      {"kestro-credential-store 1\n6b 76 00\n", "line 2 does not have four fields"},
      {"kestro-credential-store 1\n6b 76 00 zz\n", "line 2 holds a field that is not hexadecimal"},
      {"kestro-credential-store 1\n6b 76 00 6100\n6b 77 00 61g0\n", "line 3 holds a field that is not hexadecimal"},
      {std::nullopt, "it is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    TempDir dir;
    const fs::path file = dir / std::string(kCredentialFileName);
    if (c.content) {
      write_file(file, *c.content);
    } else {
      fs::create_directory(file);
    }
    FileCredentialStore store(dir.path());
    auto read = read_credential(store, kFileVault);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialFailureKind::kPlatformFailure);
    EXPECT_NE(read.error().text.find("the credential file " + file.string() + " cannot be read: "), std::string::npos)
        << read.error().text;
    EXPECT_NE(read.error().text.find(c.cause), std::string::npos) << read.error().text;
    // Damage must not be taken for a missing entry: creating a fresh key here would replace a file
    // that may still hold the old one.
    auto ensured = ensure_credential(store, kFileVault, [] { return std::string(64, 'a'); });
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().kind, CredentialFailureKind::kPlatformFailure);
    if (c.content) {
      EXPECT_EQ(read_file(file), *c.content);
    } else {
      EXPECT_TRUE(fs::is_directory(file));
      EXPECT_TRUE(fs::is_empty(file));
    }
  }
}

TEST(FileCredentialStore, AFileOthersCanReadIsMadePrivateWithAWarning) {
  // The first three modes each grant something to the group or others; 0600 is the control case,
  // which must give no warning.
  for (mode_t mode : {0644, 0640, 0604, 0600}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const fs::path file = dir / std::string(kCredentialFileName);
    {
      FileCredentialStore store(dir.path());
      ASSERT_TRUE(write_credential(store, kFileVault, std::string(64, 'a')));
    }
    // Set after the write, because the store itself creates the file with 0600.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    log::CaptureScope capture;
    FileCredentialStore store(dir.path());
    EXPECT_EQ(*read_credential(store, kFileVault), std::string(64, 'a'));
    EXPECT_EQ(mode_of(file), 0600u);
    const bool warned = capture.sink().text().find("could be read by other users") != std::string::npos;
    EXPECT_EQ(warned, mode != 0600) << capture.sink().text();
  }
}

TEST(FileCredentialStore, IsUsedOnlyWhenChosen) {
  TempDir dir;
  const fs::path folder = dir / "com.kestro.desktop";

  auto by_default = open_credential_store(std::nullopt, folder);
  ASSERT_TRUE(by_default);
  EXPECT_EQ((*by_default)->name(), "secret-service");
  auto empty = open_credential_store(std::string(), folder);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->name(), "secret-service");

  // An unknown value is an error naming the variable, not a silent return to the default store.
  auto unknown = open_credential_store(std::string("plaintext"), folder);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("KESTRO_CREDENTIAL_STORE"), std::string::npos);

  // From here the overload without an explicit choice is used, which takes it from the
  // environment.
  testing::ScopedEnv choose("KESTRO_CREDENTIAL_STORE", "file");
  auto chosen = open_credential_store(folder);
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->name(), "file");
  ASSERT_TRUE(keychain_set(**chosen, "vault-key", std::string(64, 'a')));
  EXPECT_TRUE(fs::exists(folder / kCredentialFileName));
  EXPECT_EQ(keychain_get(**chosen, "vault-key"), std::string(64, 'a'));
}

}  // namespace
}  // namespace kestro::platform
