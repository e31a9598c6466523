// The latest in-memory copy of something read from a database, for each of
// the few databases a process uses: the vault, and a few more for tests and
// tools that open several. Copies are immutable and shared; any thread may
// call any member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace kestro::vault_index {

template <class T>
class KeptCopies {
 public:
  // `database` tells which database a copy is of; `newer(a, b)` whether
  // copy a is later than copy b of the same database.
  using Database = std::int64_t (*)(const T&);
  using Newer = bool (*)(const T&, const T&);
  KeptCopies(std::size_t databases, Database database, Newer newer)
      : databases_(databases), database_(database), newer_(newer) {}

  // The kept copy that `matches`, or null.
  template <class Match>
  std::shared_ptr<const T> find(const Match& matches) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!matches(**it)) continue;
      kept_.splice(kept_.begin(), kept_, it);
      return *it;
    }
    return nullptr;
  }

  // One copy per database: a newer one replaces an older one, never the
  // reverse. The database used longest ago goes when there are too many.
  void keep(std::shared_ptr<const T> copy) {
    std::lock_guard lock(mu_);
    const std::int64_t database = database_(*copy);
    for (const auto& k : kept_) {
      if (database_(*k) == database && newer_(*k, *copy)) return;
    }
    kept_.remove_if([&](const auto& k) { return database_(*k) == database; });
    kept_.push_front(std::move(copy));
    if (kept_.size() > databases_) kept_.pop_back();
  }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<const T>> kept_;  // most recently used first
  std::size_t databases_;
  Database database_;
  Newer newer_;
};

}  // namespace kestro::vault_index
