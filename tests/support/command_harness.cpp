/*
 * Turns the dispatcher's callback replies into blocking calls: argument text is parsed, delivered
 * through the application handle and awaited on a future, and the reply comes back whole or as
 * text.
 */
#include "tests/support/command_harness.h"

#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/test_db.h"

namespace kestro::testing {

CommandHarness::CommandHarness() {
  pool_ = migrated_test_pool(dir_ / "commands.db");
  if (pool_) app_.state().manage(pool_);
}

shell::Reply deliver_and_wait(const shell::AppHandle& app, const std::string& name, json::Value args) {
  // Shared because the callback may still be inside set_value when get() returns and this frame
  // ends. The wait has no timeout, so the command must reply.
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  shell::deliver_command(
      app, shell::Invocation{name, std::move(args), [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
  return future.get();
}

std::string object_answer(const shell::Reply& reply) {
  if (!reply) return "ERR: " + reply.error().message;
  return reply->is_object() ? reply->dump() : "not a JSON object: " + reply->dump();
}

shell::Reply CommandHarness::call(const std::string& name, const std::string& args) const {
  auto parsed = json::parse(args);
  // Malformed arguments never reach the dispatcher; answer() shows them as an ERR text.
  if (!parsed) return fail("bad test arguments: " + parsed.error().message);
  return deliver_and_wait(app_, name, std::move(*parsed));
}

std::string CommandHarness::answer(const std::string& name, const std::string& args) const {
  auto reply = call(name, args);
  return reply ? reply->dump() : "ERR: " + reply.error().message;
}

}  // namespace kestro::testing
