/*
 * Keeps entries in a map by target name and lets tests script failures for reads, writes and
 * removals. A call first consults the scripted failures and only then the entries, so a failure
 * hides whether an entry exists. Direct placement and inspection skip the scripts and leave no
 * record. Public methods here take the mutex once and do not call each other, as it is not
 * recursive.
 */
#include "platform/fake/memory_credential_store.h"

#include <utility>

namespace kestro::platform {

CredentialResult<StoredCredential> MemoryCredentialStore::read(const CredentialAddress& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (const auto* f = failure_for(Operation::kRead, address)) return credential_fail(*f);
  auto it = entries_.find(address.target());
  if (it == entries_.end()) return credential_fail(no_entry_failure());
  return it->second;
}

CredentialStatus MemoryCredentialStore::write(const CredentialAddress& address, const StoredCredential& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Recorded before the failure check, so a refused or ignored write still shows up in writes().
  writes_.push_back(WriteRecord{Operation::kWrite, address, entry.blob});
  if (const auto* f = failure_for(Operation::kWrite, address)) return credential_fail(*f);
  if (!ignore_writes_) entries_[address.target()] = entry;
  return {};
}

CredentialStatus MemoryCredentialStore::remove(const CredentialAddress& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  writes_.push_back(WriteRecord{Operation::kRemove, address, {}});
  if (const auto* f = failure_for(Operation::kRemove, address)) return credential_fail(*f);
  // Erasing nothing means the entry was absent, which is reported as a failure; callers that
  // accept absence have to handle it.
  if (entries_.erase(address.target()) == 0) return credential_fail(no_entry_failure());
  return {};
}

void MemoryCredentialStore::fail(Operation operation, CredentialFailure failure) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_[operation] = std::move(failure);
}

void MemoryCredentialStore::fail_entry(Operation operation, std::string_view user, CredentialFailure failure) {
  std::lock_guard<std::mutex> guard(mutex_);
  entry_failures_[{operation, std::string(user)}] = std::move(failure);
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.clear();
  entry_failures_.clear();
}

// Points into the failure maps, so the result may only be used while the caller still holds the
// mutex; callers copy it before returning.
const CredentialFailure* MemoryCredentialStore::failure_for(Operation operation,
                                                            const CredentialAddress& address) const {
  // A failure set for the whole operation wins over one set for a single user name.
  if (auto f = failures_.find(operation); f != failures_.end()) return &f->second;
  if (auto f = entry_failures_.find({operation, address.user}); f != entry_failures_.end()) return &f->second;
  return nullptr;
}

void MemoryCredentialStore::set_ignore_writes(bool ignore) {
  std::lock_guard<std::mutex> guard(mutex_);
  ignore_writes_ = ignore;
}

void MemoryCredentialStore::put_blob(const CredentialAddress& address, std::string blob) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Replaces the whole entry and works even while writes are ignored or set to fail.
  entries_[address.target()] = StoredCredential{std::move(blob), {}};
}

std::optional<std::string> MemoryCredentialStore::blob(const CredentialAddress& address) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(address.target());
  if (it == entries_.end()) return std::nullopt;
  return it->second.blob;
}

std::vector<MemoryCredentialStore::WriteRecord> MemoryCredentialStore::writes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writes_;
}

}  // namespace kestro::platform
