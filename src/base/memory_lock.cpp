/*
 * Gathers the wait and hold times of named locks, and the number of waits begun under a memory
 * lock, while timing is on. One atomic flag gates both kinds of recording; the figures per name
 * sit in a map behind an ordinary mutex, and the count is a separate atomic.
 */
#include "base/memory_lock.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace kestro {
namespace {

std::atomic<bool> timing{false};
std::atomic<std::uint64_t> waits_under_lock{0};

struct Figures {
  std::mutex mu;
  // std::less<> lets find() take a string_view, so a string is built only at a name's first
  // taking.
  std::map<std::string, lock_timing::LockFigures, std::less<>> by_name;
};

Figures& figures_store() {
  static Figures instance;
  return instance;
}

}  // namespace

namespace memory_lock_detail {
void waited_under_lock() {
  if (timing.load(std::memory_order_relaxed)) waits_under_lock.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace memory_lock_detail

namespace lock_timing {

bool on() { return timing.load(std::memory_order_relaxed); }

void start() {
  Figures& store = figures_store();
  {
    std::lock_guard lock(store.mu);
    store.by_name.clear();
  }
  // Old figures and the count are cleared before the flag goes up, so clearing can't wipe the new
  // run's first entries.
  waits_under_lock.store(0);
  timing.store(true);
}

void stop() { timing.store(false); }

void record(std::string_view name, std::chrono::nanoseconds wait, std::chrono::nanoseconds hold) {
  // Timing may have stopped between a lock's taking and its release; such a taking is left out.
  if (!on()) return;
  Figures& store = figures_store();
  std::lock_guard lock(store.mu);
  auto at = store.by_name.find(name);
  if (at == store.by_name.end()) {
    at = store.by_name.emplace(std::string(name), LockFigures{.name = std::string(name)}).first;
  }
  LockFigures& f = at->second;
  ++f.taken;
  f.longest_wait = std::max(f.longest_wait, wait);
  f.longest_hold = std::max(f.longest_hold, hold);
}

std::vector<LockFigures> figures() {
  Figures& store = figures_store();
  std::lock_guard lock(store.mu);
  std::vector<LockFigures> out;
  for (const auto& [name, f] : store.by_name) out.push_back(f);
  return out;
}

std::uint64_t waits_under_memory_lock() { return waits_under_lock.load(); }

}  // namespace lock_timing
}  // namespace kestro
