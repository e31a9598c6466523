/*
 * Keeps one session record behind a mutex and answers whether a feature may run: opening and
 * locking change the record, and the access check judges a copy of it.
 */
#include "governor/governor.h"

#include <string>

namespace kestro::governor {

Governor build_governor() {
  auto record = std::make_shared<SessionRecord>();
  // Both handles must point to the same record; with two, writers and readers would lock different
  // mutexes and unlocking would never reach the check.
  return Governor{record, record};
}

void open_vault_session(const Governor& governor) {
  std::lock_guard<std::mutex> guard(governor.vault_lock->mu);
  governor.vault_lock->session = VaultSession{.unlocked = true};
}

void lock_vault_session(const Governor& governor) {
  std::lock_guard<std::mutex> guard(governor.vault_lock->mu);
  if (governor.vault_lock->session) governor.vault_lock->session->unlocked = false;
}

Status check_vault_access(const Governor& governor, std::string_view feature) {
  if (feature == kFeatureChat || feature == kFeatureWebSearch) return ok();
  // The decision rests on a copy taken under the lock, so a session locked just afterwards does
  // not withdraw an answer already given.
  const std::optional<VaultSession> session = current_vault_session(governor);
  if (!session) return fail(std::string(kAuthRequired));
  if (!session->unlocked) return fail(std::string(kVaultLocked));
  return ok();
}

std::optional<VaultSession> current_vault_session(const Governor& governor) {
  std::lock_guard<std::mutex> guard(governor.access_check->mu);
  return governor.access_check->session;
}

}  // namespace kestro::governor
