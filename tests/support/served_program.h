// The built program serving commands from a private home: temporary HOME and
// XDG folders, the vault key in a file store there, requests beyond loopback
// sent to a closed local port. `serve` starts once for the object's life
// (its start-up is the slow part); each `invoke` is the program's own client
// sending one command to it through the real dispatcher and pool. Tests
// reach the same database through a pool of their own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "db/pool.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {

struct InvokeAnswer {
  int exit_code = -1;
  // Standard output without its final line break: the JSON answer (exit
  // code 0) or the error text (exit code 1).
  std::string out;
};

class ServedProgram {
 public:
  // Starts `kestro_desktop serve` and waits until it says it is serving;
  // fails the current test when it does not.
  ServedProgram();
  ~ServedProgram();
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  bool serving() const;
  InvokeAnswer invoke(const std::string& command, const std::string& args) const;
  // A pool on the program's database, under the vault key of its file store;
  // opened on first use (key derivation is slow) and kept.
  Result<db::DbPool> pool() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::testing
