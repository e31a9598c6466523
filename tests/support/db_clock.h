// The database's clock on a test's clock: while a DbClockScope lives,
// datetime('now'), CURRENT_TIMESTAMP and every other "now" of SQLite read
// the given clock in every connection opened after the process's first
// scope began (make the scope before the test database). It works through a
// default VFS that hands everything to the system's VFS but the current
// time; without a scope that VFS answers the system's time.
#pragma once

#include "base/clock.h"

namespace kestro::testing {

class DbClockScope {
 public:
  // `clock` must outlive the scope. One scope at a time.
  explicit DbClockScope(const Clock& clock);
  ~DbClockScope();
  DbClockScope(const DbClockScope&) = delete;
  DbClockScope& operator=(const DbClockScope&) = delete;
};

}  // namespace kestro::testing
