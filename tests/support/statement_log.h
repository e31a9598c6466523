// Every statement a connection runs, as SQLite reports it (triggers' own
// statements included), for tests that check what SQL a feature runs and how
// it groups it. Link kestro::sqlcipher with the test.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace kestro::testing {

struct StatementLog {
  std::mutex mu;
  std::vector<std::string> sql;

  static int on_statement(unsigned, void* context, void*, void* text) {
    auto* log = static_cast<StatementLog*>(context);
    std::lock_guard lock(log->mu);
    log->sql.emplace_back(static_cast<const char*>(text));
    return 0;
  }

  // Records the connection's statements from now on (an after-connect hook).
  Status trace(db::Connection& connection) {
    if (sqlite3_trace_v2(connection.handle(), SQLITE_TRACE_STMT, &StatementLog::on_statement, this) != SQLITE_OK) {
      return fail(std::string("cannot trace the connection"));
    }
    return ok();
  }

  std::size_t count_containing(std::string_view part) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(sql.begin(), sql.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
  std::size_t count_exact(std::string_view text) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), text));
  }
  std::vector<std::string> statements() {
    std::lock_guard lock(mu);
    return sql;
  }
  void clear() {
    std::lock_guard lock(mu);
    sql.clear();
  }
};

}  // namespace kestro::testing
