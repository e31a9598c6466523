// VaultDamage: what this run knows about damage to the application database
// file. The pool owns one; every connection it opens reports to it when a
// statement meets a damaged page (db/sqlite.h), and the start-up records the
// outcome of the file's integrity check in it.
//
// The first damage of a run is logged at error once, with the table the
// failing statement read, and the listener (the window's notice) runs once.
// Background work asks background_writes_allowed() before it writes: after
// damage, or after a failed integrity check, it writes nothing until the file
// is restored or passes the check at a later start. Any thread may call any
// member; the listener runs on the thread of the read that met the damage.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::db {

// The outcome of SQLCipher's check of every page of the file.
struct IntegrityCheck {
  bool passed = true;
  // Pages (or other faults) the check reported, and the first report.
  std::int64_t problems = 0;
  std::string first_problem;
};

// The table a statement reads or writes first, as its text names it: the
// word after FROM, INTO or UPDATE; empty when there is none.
std::string statement_table(std::string_view sql);

class VaultDamage {
 public:
  // A statement on `table` met damage; `cause` is SQLite's own message.
  void found(std::string_view table, std::string_view cause);
  void record_integrity_check(IntegrityCheck check);

  // Whether a read of this run has met damage.
  bool damaged() const;
  // The table of the first damaged read, when there was one.
  std::optional<std::string> damaged_table() const;
  std::optional<IntegrityCheck> last_integrity_check() const;
  // No read met damage and the last integrity check (if one ran) passed.
  bool background_writes_allowed() const;
  // kVaultDamaged when a read has met damage, else ok: the answer of a
  // reader that turns its statements' failures into fewer results.
  Status intact() const;
  // kVaultDamaged unless background_writes_allowed(): the answer of work
  // that would write (an indexing run).
  Status writable() const;

  // Runs `listener` once at the first damage, with its table (at once when
  // there already was some). One listener; a later call replaces one that
  // has not run yet.
  void on_first_damage(std::function<void(const std::string& table)> listener);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> table_;
  std::optional<IntegrityCheck> check_;
  std::function<void(const std::string&)> listener_;
};

}  // namespace kestro::db
