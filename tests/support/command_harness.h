// Commands in process: a runtime, an application handle whose managed state
// holds a pool on a migrated test database, and calls delivered through the
// real dispatcher. Register the module's commands on `commands()` first.
#pragma once

#include <memory>
#include <string>

#include "base/runtime.h"
#include "db/pool.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {

// Delivers one call through `app`'s dispatcher and waits for its answer.
shell::Reply deliver_and_wait(const shell::AppHandle& app, const std::string& name, json::Value args);

// The answer of a command that answers a JSON object (submit_query's
// payload): its compact text, or "ERR: " and the error text.
std::string object_answer(const shell::Reply& reply);

class CommandHarness {
 public:
  // Fails the current test when the database cannot be made.
  CommandHarness();

  shell::CommandRegistry& commands() { return app_.commands(); }
  const shell::AppHandle& app() const { return app_; }
  Runtime& runtime() { return runtime_; }
  const db::DbPool& pool() const { return *pool_; }

  // Delivers one call and waits for its answer.
  shell::Reply call(const std::string& name, const std::string& args) const;
  // The answer's compact JSON, or "ERR: " and the error text.
  std::string answer(const std::string& name, const std::string& args) const;

 private:
  TempDir dir_;
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
  std::shared_ptr<db::DbPool> pool_;
};

}  // namespace kestro::testing
