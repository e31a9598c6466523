#include "platform/fake/memory_credential_store.h"

#include <utility>

namespace kestro::platform {

CredentialResult<StoredCredential> MemoryCredentialStore::read(const CredentialAddress& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto f = failures_.find(Operation::kRead); f != failures_.end()) return credential_fail(f->second);
  auto it = entries_.find(address.target());
  if (it == entries_.end()) return credential_fail(no_entry_failure());
  return it->second;
}

CredentialStatus MemoryCredentialStore::write(const CredentialAddress& address, const StoredCredential& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  writes_.push_back(WriteRecord{Operation::kWrite, address, entry.blob});
  if (auto f = failures_.find(Operation::kWrite); f != failures_.end()) return credential_fail(f->second);
  if (!ignore_writes_) entries_[address.target()] = entry;
  return {};
}

CredentialStatus MemoryCredentialStore::remove(const CredentialAddress& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  writes_.push_back(WriteRecord{Operation::kRemove, address, {}});
  if (auto f = failures_.find(Operation::kRemove); f != failures_.end()) return credential_fail(f->second);
  if (entries_.erase(address.target()) == 0) return credential_fail(no_entry_failure());
  return {};
}

void MemoryCredentialStore::fail(Operation operation, CredentialFailure failure) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_[operation] = std::move(failure);
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.clear();
}

void MemoryCredentialStore::set_ignore_writes(bool ignore) {
  std::lock_guard<std::mutex> guard(mutex_);
  ignore_writes_ = ignore;
}

void MemoryCredentialStore::put_blob(const CredentialAddress& address, std::string blob) {
  std::lock_guard<std::mutex> guard(mutex_);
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
