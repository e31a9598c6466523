// The built program serving commands from a private home: temporary HOME and
// XDG folders, the vault key in a file store there, requests beyond loopback
// and Ollama's and the rewrite's llama-server addresses (unless the test
// names them) sent to a closed local port, the backend companion on a free loopback port of its own. `serve` starts
// once for the object's life (its start-up is the slow part); each `invoke` is the program's own client sending one
// command to it through the real dispatcher and pool. Tests reach the same database through a pool of their own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {

// The credential store that `invoke` in the private home `home` uses: the
// Secret Service of the session bus that scripts/with-keyring.sh starts, one
// keyring for the whole test run. Fails the current test (and gives null)
// when there is no session bus or the store does not open.
std::unique_ptr<platform::CredentialStore> session_keyring(const std::filesystem::path& home);

struct InvokeAnswer {
  int exit_code = -1;
  // Standard output without its final line break: the JSON answer (exit
  // code 0) or the error text (exit code 1).
  std::string out;
};

struct ServeOptions {
  // Variables set for serve and every invoke, on top of the private home's.
  std::map<std::string, std::string> env;
  // The home of an earlier ServedProgram to serve from again (its data,
  // keys and runtime folder); a new one when null.
  std::shared_ptr<TempDir> home;
  // A start that ends before it serves is an outcome the test checks
  // (serving() is false and err() says why), not a failure of the test.
  bool start_may_end = false;
};

class ServedProgram {
 public:
  // Starts `kestro_desktop serve` and waits until it says it is serving;
  // fails the current test when it does not.
  explicit ServedProgram(ServeOptions options = {});
  ~ServedProgram();
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  bool serving() const;
  InvokeAnswer invoke(const std::string& command, const std::string& args) const;
  // A pool on the program's database, under the vault key of its file store;
  // opened on first use (key derivation is slow) and kept.
  Result<db::DbPool> pool() const;

  const std::shared_ptr<TempDir>& home() const;
  int pid() const;
  // Ends serve at once (SIGKILL), as a crash would: no exit path runs.
  void kill();
  // Waits, at most kHangLimit, for serve to end by itself (a command asked
  // it to): its exit code, or -1 when it did not end (it is killed then).
  int wait_for_exit();

  // What serve has written on standard error so far (its events, one JSON
  // line each), and a bounded wait until it holds `text` `times` times.
  std::string err() const;
  bool wait_for_err(const std::string& text, std::size_t times = 1) const;
  // The program's log files, joined; and the same bounded wait on them.
  std::string log_text() const;
  bool wait_for_log(const std::string& text, std::size_t times = 1) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How often `what` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& what);

}  // namespace kestro::testing
