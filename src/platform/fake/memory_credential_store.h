// A credential store held in memory, for tests. It can be told to fail each
// operation with any failure kind, to accept writes while keeping nothing
// (a store that loses what it is given), and it records every write and
// delete it is asked for, whether or not it carried it out, so a test can
// prove that nothing was written.
//
// Thread-safe: callers on several threads may share one instance.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/credential_store.h"

namespace kestro::platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { kRead, kWrite, kRemove };

  struct WriteRecord {
    Operation operation = Operation::kWrite;  // kWrite or kRemove
    CredentialAddress address;
    std::string blob;  // the stored form handed over (empty for a remove)
    friend bool operator==(const WriteRecord&, const WriteRecord&) = default;
  };

  std::string_view name() const override { return "memory"; }

  CredentialResult<StoredCredential> read(const CredentialAddress& address) override;
  CredentialStatus write(const CredentialAddress& address, const StoredCredential& entry) override;
  CredentialStatus remove(const CredentialAddress& address) override;

  // Every later call of `operation` fails with `failure` until cleared.
  void fail(Operation operation, CredentialFailure failure);
  // Only calls of `operation` on entries with this user name fail.
  void fail_entry(Operation operation, std::string_view user, CredentialFailure failure);
  void clear_failures();
  // Writes succeed but change nothing.
  void set_ignore_writes(bool ignore);

  // Places a stored form directly (as another program would), without a record.
  void put_blob(const CredentialAddress& address, std::string blob);
  // The stored form of an entry, if any.
  std::optional<std::string> blob(const CredentialAddress& address) const;

  std::vector<WriteRecord> writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StoredCredential> entries_;  // by target name
  std::map<Operation, CredentialFailure> failures_;
  std::map<std::pair<Operation, std::string>, CredentialFailure> entry_failures_;
  bool ignore_writes_ = false;
  std::vector<WriteRecord> writes_;

  // The failure set for this call, if any (mutex_ held).
  const CredentialFailure* failure_for(Operation operation, const CredentialAddress& address) const;
};

}  // namespace kestro::platform
