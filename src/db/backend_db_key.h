// The backend service's database key. The desktop program owns the key of
// the backend's `local.db` (in `backend-data` of the application data
// folder): it keeps it in the credential store, makes it when there is none,
// and hands it over at every start of the backend service. A key that an
// earlier installation left in the file `.db_key` is carried into a second
// entry, the retired key, so a database written under it stays readable;
// once the store holds it, the file is removed, so the key no longer lies on
// disk in the clear.
//
// Keys are 64 hexadecimal characters (32 bytes); keys made here are lower
// case. An entry is written only while it is absent; an entry that is not a
// proper key, and a retired entry that differs from `.db_key`, are never
// overwritten. Failures come back as texts for the backend boot thread;
// nothing here logs, and no key ever appears in a failure text.
//
// Blocking (credential store and file system); called on the backend boot
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/credential_store.h"

namespace kestro::db {

inline constexpr std::string_view kBackendDataDirName = "backend-data";
inline constexpr std::string_view kBackendDbName = "local.db";
inline constexpr std::string_view kOldKeyFileName = ".db_key";
inline constexpr std::string_view kBackendDbKeyVariable = "KESTRO_DB_KEY";
inline constexpr std::string_view kBackendDbKeyRetiredVariable = "KESTRO_DB_KEY_RETIRED";

// One credential-store entry as the key logic sees it.
class KeyEntry {
 public:
  virtual ~KeyEntry() = default;
  // The text; nullopt when there is no entry; a failure
  // "keychain read failed: ..." otherwise.
  virtual Result<std::optional<std::string>> get() = 0;
  // Failure: "keychain write failed: ...".
  virtual Status set(std::string_view value) = 0;
};

// An entry of service "kestro-ai" in a credential store.
class CredentialKeyEntry final : public KeyEntry {
 public:
  CredentialKeyEntry(platform::CredentialStore& store, std::string_view user);
  Result<std::optional<std::string>> get() override;
  Status set(std::string_view value) override;

 private:
  platform::CredentialStore& store_;
  platform::CredentialAddress address_;
};

// The current key: the stored one, or a new one when there is none and no
// encrypted local.db would be left without its key. `retired` (may be null)
// is the retired-key entry: a retired key carried over from `.db_key` counts
// like the file itself.
Result<std::string> get_or_create_backend_db_key_in(KeyEntry& current, const std::filesystem::path& backend_dir,
                                                    KeyEntry* retired = nullptr);
// The retired key: carried over from `.db_key` into the entry (and the file
// removed once the entry holds it), or the one already stored.
Result<std::optional<std::string>> store_retired_backend_db_key_in(KeyEntry& retired,
                                                                   const std::filesystem::path& backend_dir);

// The same on the entries `backend-db-key` and `backend-db-key-retired`.
Result<std::string> get_or_create_backend_db_key(platform::CredentialStore& store,
                                                 const std::filesystem::path& backend_dir);
Result<std::optional<std::string>> store_retired_backend_db_key(platform::CredentialStore& store,
                                                                const std::filesystem::path& backend_dir);

}  // namespace kestro::db
