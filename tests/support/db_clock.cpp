#include "tests/support/db_clock.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace kestro::testing {
namespace {

std::atomic<const Clock*> g_clock{nullptr};
sqlite3_vfs* g_system_vfs = nullptr;
sqlite3_vfs g_clock_vfs;

// Milliseconds from the Julian day origin to the Unix epoch.
constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000LL;

int current_time_ms(sqlite3_vfs* vfs, sqlite3_int64* out) {
  const Clock* clock = g_clock.load();
  if (clock == nullptr) return g_system_vfs->xCurrentTimeInt64(g_system_vfs, out);
  (void)vfs;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
  *out = kUnixEpochJulianMs + ms;
  return SQLITE_OK;
}

int current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  const int rc = current_time_ms(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return rc;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_system_vfs = sqlite3_vfs_find(nullptr);
    g_clock_vfs = *g_system_vfs;
    g_clock_vfs.zName = "kestro-test-clock";
    g_clock_vfs.xCurrentTime = current_time;
    g_clock_vfs.xCurrentTimeInt64 = current_time_ms;
    // The default from now on; open connections keep the system's VFS, whose
    // time functions these are not, so connections opened earlier do not
    // follow the clock.
    sqlite3_vfs_register(&g_clock_vfs, 1);
  });
}

}  // namespace

DbClockScope::DbClockScope(const Clock& clock) {
  install_once();
  g_clock.store(&clock);
}

DbClockScope::~DbClockScope() { g_clock.store(nullptr); }

}  // namespace kestro::testing
