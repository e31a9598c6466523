// A credential store in one file, for machines without a Secret Service.
// Used only when the user chooses it (KESTRO_CREDENTIAL_STORE=file); it is
// never a fall-back for a keyring that fails.
//
// The file `credential-store` in the application data folder has mode 0600:
// it keeps the entries from other users of the machine, not from anything
// that runs as this user. Each change rewrites the whole file into a
// temporary file in the same folder, flushes it to disk and renames it over
// the old one, so a crash leaves either the old or the new file, never a
// mixture. Writers in this process are serialised by a mutex and writers in
// other processes by an advisory lock on the folder; readers need no lock.
//
// File format (docs/credential-store.md): a first line
// "kestro-credential-store 1", then one line per entry with four fields
// separated by single spaces, each the lower-case hexadecimal of its bytes:
// service, user name, comment, value blob (UTF-16LE).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/credential_store.h"

namespace kestro::platform {

inline constexpr std::string_view kCredentialFileName = "credential-store";

// Test seam for crash simulation: each hook runs at its point of a write and
// returns false to stop the write right there, as if the process had died
// (nothing is cleaned up; the write reports a platform failure).
struct FileCredentialStoreHooks {
  // The temporary file is written and flushed, not yet renamed.
  std::function<bool(const std::filesystem::path& temp_file)> before_rename;
  // The rename is done, the folder not yet flushed.
  std::function<bool()> after_rename;
};

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path folder, FileCredentialStoreHooks hooks = {});

  std::string_view name() const override { return "file"; }
  const std::filesystem::path& file() const { return file_; }

  CredentialResult<StoredCredential> read(const CredentialAddress& address) override;
  CredentialStatus write(const CredentialAddress& address, const StoredCredential& entry) override;
  CredentialStatus remove(const CredentialAddress& address) override;

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  FileCredentialStoreHooks hooks_;
  std::mutex write_mutex_;
};

}  // namespace kestro::platform
