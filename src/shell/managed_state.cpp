/*
 * Keeps one shared value per type index behind a reader-writer lock. Lookups share the lock;
 * inserts hold it alone, and creation on first use tries the shared lookup before paying for that.
 */
#include "shell/managed_state.h"

#include <fmt/format.h>

namespace kestro::shell {

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

std::shared_ptr<void> ManagedState::find(std::type_index type) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

bool ManagedState::put(std::type_index type, std::shared_ptr<void> value) {
  std::unique_lock lock(mu_);
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedState::find_or_put(std::type_index type,
                                                const std::function<std::shared_ptr<void>()>& make) {
  if (auto found = find(type)) return found;
  // Made under the lock so that `make` runs once; makers are small
  // constructors that never reach back into the registry.
  std::unique_lock lock(mu_);
  // Another thread may have inserted the type between find and this lock, so the slot is checked
  // again.
  auto [it, inserted] = states_.try_emplace(type);
  if (inserted) {
    try {
      it->second = make();
    } catch (...) {
      // Otherwise the null slot would stay, and later calls would return null without running
      // make.
      states_.erase(it);
      throw;
    }
  }
  return it->second;
}

}  // namespace kestro::shell
