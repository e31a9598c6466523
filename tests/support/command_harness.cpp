#include "tests/support/command_harness.h"

#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "tests/support/test_db.h"

namespace kestro::testing {

CommandHarness::CommandHarness() {
  quiet_sqlcipher_log();
  db::DbPoolOptions options;
  options.connection = test_db_options(dir_ / "commands.db");
  auto pool = db::DbPool::create(std::move(options));
  if (!pool) {
    ADD_FAILURE() << pool.error().message;
    return;
  }
  {
    auto connection = pool->acquire();
    if (!connection || !db::run_schema_migrations(**connection)) ADD_FAILURE() << "the schema was not made";
  }
  pool_ = std::make_shared<db::DbPool>(std::move(*pool));
  app_.state().manage(pool_);
}

shell::Reply CommandHarness::call(const std::string& name, const std::string& args) const {
  auto parsed = json::parse(args);
  if (!parsed) return fail("bad test arguments: " + parsed.error().message);
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  shell::deliver_command(app_, shell::Invocation{name, std::move(*parsed),
                                             [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
  return future.get();
}

std::string CommandHarness::answer(const std::string& name, const std::string& args) const {
  auto reply = call(name, args);
  return reply ? reply->dump() : "ERR: " + reply.error().message;
}

}  // namespace kestro::testing
